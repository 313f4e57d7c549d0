// SPDX-License-Identifier: GPL-2.0
/*
 * The sysfs tree the status commands read: a root device "tarvex" (so the
 * tree is /sys/devices/tarvex), its directory "domains", and one directory
 * per domain named by its id in decimal with name, state,
 * cpus_assigned_list, cpus_failed_list and statistics/vmexits_*. Every
 * value ends in a newline. The readers take tv_show_lock only (see
 * tarvex_sim.h). Only the attributes and the directories live here: the
 * domains' code (domains.c) builds its kobjects from them.
 */
#include <linux/device.h>
#include <linux/sysfs.h>

#include "tarvex_sim.h"

DEFINE_SPINLOCK(tv_show_lock);

static struct device *tv_root_device;
static struct kobject *tv_domains_kobj;

#define to_domain(k) container_of(k, struct tv_domain, kobj)

static const char *tv_state_text(int state)
{
	switch (state) {
	case TV_RUNNING: return "running";
	case TV_RUNNING_LOCKED: return "running/locked";
	case TV_CREATED: return "created";
	case TV_SHUT_DOWN: return "shut down";
	case TV_FAILED: return "failed";
	default: return "unknown";
	}
}

static ssize_t name_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%s\n", to_domain(kobj)->name);
}

static ssize_t state_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int state;

	spin_lock(&tv_show_lock);
	state = to_domain(kobj)->state;
	spin_unlock(&tv_show_lock);
	return sysfs_emit(buf, "%s\n", tv_state_text(state));
}

static ssize_t cpus_assigned_list_show(struct kobject *kobj, struct kobj_attribute *attr,
				       char *buf)
{
	ssize_t len;

	spin_lock(&tv_show_lock);
	len = sysfs_emit(buf, "%*pbl\n", TV_MAX_CPUS, to_domain(kobj)->cpus);
	spin_unlock(&tv_show_lock);
	return len;
}

/* No CPU of the model ever fails. */
static ssize_t cpus_failed_list_show(struct kobject *kobj, struct kobj_attribute *attr,
				     char *buf)
{
	return sysfs_emit(buf, "\n");
}

static struct kobj_attribute tv_attr_name = __ATTR_RO(name);
static struct kobj_attribute tv_attr_state = __ATTR_RO(state);
static struct kobj_attribute tv_attr_cpus_assigned = __ATTR_RO(cpus_assigned_list);
static struct kobj_attribute tv_attr_cpus_failed = __ATTR_RO(cpus_failed_list);

static struct attribute *tv_domain_attrs[] = {
	&tv_attr_name.attr,
	&tv_attr_state.attr,
	&tv_attr_cpus_assigned.attr,
	&tv_attr_cpus_failed.attr,
	NULL,
};

static const struct attribute_group tv_domain_group = {
	.attrs = tv_domain_attrs,
};

/* A counter attribute: index into tv_domain.counters, or -1 for the total. */
struct tv_counter_attr {
	struct kobj_attribute attr;
	int index;
};

static ssize_t counter_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int index = container_of(attr, struct tv_counter_attr, attr)->index;
	struct tv_domain *d = to_domain(kobj);
	u64 value = 0;
	int i;

	spin_lock(&tv_show_lock);
	for (i = 0; i < TV_COUNTERS; i++)
		if (index < 0 || index == i)
			value += d->counters[i];
	spin_unlock(&tv_show_lock);
	return sysfs_emit(buf, "%llu\n", value);
}

#define TV_COUNTER(file, i) \
	static struct tv_counter_attr tv_counter_##file = { \
		.attr = __ATTR(file, 0444, counter_show, NULL), .index = (i) }

TV_COUNTER(vmexits_total, -1);
TV_COUNTER(vmexits_virt_irq, 0);
TV_COUNTER(vmexits_virt_sgi, 1);
TV_COUNTER(vmexits_hypercall, 2);
TV_COUNTER(vmexits_mmio, 3);
TV_COUNTER(vmexits_maintenance, 4);
TV_COUNTER(vmexits_management, 5);
TV_COUNTER(vmexits_psci, 6);
TV_COUNTER(vmexits_smccc, 7);

static struct attribute *tv_counter_attrs[] = {
	&tv_counter_vmexits_total.attr.attr,
	&tv_counter_vmexits_virt_irq.attr.attr,
	&tv_counter_vmexits_virt_sgi.attr.attr,
	&tv_counter_vmexits_hypercall.attr.attr,
	&tv_counter_vmexits_mmio.attr.attr,
	&tv_counter_vmexits_maintenance.attr.attr,
	&tv_counter_vmexits_management.attr.attr,
	&tv_counter_vmexits_psci.attr.attr,
	&tv_counter_vmexits_smccc.attr.attr,
	NULL,
};

static const struct attribute_group tv_statistics_group = {
	.name = "statistics",
	.attrs = tv_counter_attrs,
};

const struct attribute_group *tv_domain_groups[] = {
	&tv_domain_group,
	&tv_statistics_group,
	NULL,
};

int tv_sysfs_add(struct kobject *kobj, u32 id)
{
	return kobject_add(kobj, tv_domains_kobj, "%u", id);
}

int tv_sysfs_init(void)
{
	tv_root_device = root_device_register("tarvex");
	if (IS_ERR(tv_root_device))
		return PTR_ERR(tv_root_device);
	tv_domains_kobj = kobject_create_and_add("domains", &tv_root_device->kobj);
	if (!tv_domains_kobj) {
		root_device_unregister(tv_root_device);
		return -ENOMEM;
	}
	return 0;
}

void tv_sysfs_exit(void)
{
	kobject_put(tv_domains_kobj);
	root_device_unregister(tv_root_device);
}
