// SPDX-License-Identifier: GPL-2.0
/*
 * The guest-domain requests and the list of domains.
 *
 * A guest takes its id from the configuration the caller passes (the caller
 * chose it), its CPUs from the configuration's CPU set, which the root must
 * own and hands over for the guest's lifetime, and its memory regions from
 * the caller's registry record. Each region is a vmalloc'd buffer, so loads
 * land where a test can read them back (debugfs guest/<id>/).
 *
 * A request reads everything it needs from the caller first and keeps what
 * went wrong; under the request lock it then refuses in the order of a
 * driver that reads each record only when it needs it, so that the model
 * answers as before while no user copy runs under the lock.
 */
#include <linux/overflow.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "tarvex_sim.h"

#define TV_REGION_COUNT_OFFSET 52
#define TV_CONFIG_ID_OFFSET 40

/* How much each counter of a running domain grows per successful request,
 * in the order of the counter files (sysfs.c).
 */
static const u64 tv_counter_steps[TV_COUNTERS] = { 5, 2, 1, 3, 1, 1, 1, 1 };

struct tv_domain *tv_find(u32 id)
{
	struct tv_domain *d;

	list_for_each_entry(d, &tv.domains, node)
		if (d->id == id)
			return d;
	return NULL;
}

/* A domain other than the root. */
static struct tv_domain *tv_guest(u32 id)
{
	return id == 0 ? NULL : tv_find(id);
}

static void tv_free_regions(struct tv_region *regions, u32 count)
{
	u32 i;

	if (!regions)
		return;
	for (i = 0; i < count; i++)
		vfree(regions[i].mem);
	kfree(regions);
}

/* kobject release: the last reference to the domain is gone. */
static void tv_domain_release(struct kobject *kobj)
{
	struct tv_domain *d = container_of(kobj, struct tv_domain, kobj);

	tv_free_regions(d->regions, d->region_count);
	kfree(d);
}

static const struct kobj_type tv_domain_ktype = {
	.release = tv_domain_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.default_groups = tv_domain_groups,
};

struct tv_domain *tv_domain_new(u32 id, const char *name, const unsigned long *cpus,
				struct tv_region *regions, u32 region_count)
{
	struct tv_domain *d = kzalloc(sizeof(*d), GFP_KERNEL_ACCOUNT);
	u32 i;

	if (!d) {
		tv_free_regions(regions, region_count);
		return NULL;
	}
	kobject_init(&d->kobj, &tv_domain_ktype);
	d->id = id;
	memcpy(d->name, name, strnlen(name, TARVEX_RECORD_NAME_SIZE));
	d->state = TV_CREATED;
	bitmap_copy(d->cpus, cpus, TV_MAX_CPUS);
	d->regions = regions;
	d->region_count = region_count;
	for (i = 0; i < region_count; i++)
		d->region_bytes += regions[i].size;
	return d;
}

int tv_domain_publish(struct tv_domain *d)
{
	int error = tv_sysfs_add(&d->kobj, d->id);

	if (error)
		kobject_put(&d->kobj);
	return error;
}

void tv_domain_link(struct tv_domain *d)
{
	struct tv_domain *at;

	tv_debugfs_add_domain(d);
	list_for_each_entry(at, &tv.domains, node)
		if (at->id > d->id)
			break;
	spin_lock(&tv_show_lock);
	list_add_tail(&d->node, &at->node);
	spin_unlock(&tv_show_lock);
	if (d->id != 0) {
		tv.guests++;
		tv.region_bytes += d->region_bytes;
	}
}

void tv_domain_remove(struct tv_domain *d)
{
	spin_lock(&tv_show_lock);
	list_del(&d->node);
	spin_unlock(&tv_show_lock);
	if (d->id != 0) {
		tv.guests--;
		tv.region_bytes -= d->region_bytes;
	}
	debugfs_remove_recursive(d->debug_dir);
	kobject_del(&d->kobj);
	kobject_put(&d->kobj);
}

static void tv_set_state(struct tv_domain *d, int state)
{
	spin_lock(&tv_show_lock);
	d->state = state;
	spin_unlock(&tv_show_lock);
}

static void tv_set_cpus(struct tv_domain *d, const unsigned long *cpus)
{
	spin_lock(&tv_show_lock);
	bitmap_copy(d->cpus, cpus, TV_MAX_CPUS);
	spin_unlock(&tv_show_lock);
}

void tv_advance_counters(void)
{
	struct tv_domain *d;
	int i;

	spin_lock(&tv_show_lock);
	list_for_each_entry(d, &tv.domains, node) {
		if (d->state != TV_RUNNING)
			continue;
		for (i = 0; i < TV_COUNTERS; i++)
			d->counters[i] += tv_counter_steps[i];
	}
	spin_unlock(&tv_show_lock);
}

/* Reads a {id, zero} DomainIdInfo; -EINVAL when zero is not 0. */
static int tv_read_id_info(u64 address, u32 *id)
{
	u8 raw[TARVEX_ID_INFO_SIZE];
	int error = tv_read_user(address, raw, sizeof(raw));

	if (error)
		return error;
	*id = tv_le32(raw);
	return tv_le32(raw + 4) ? -EINVAL : 0;
}

/* The record's region table: as many regions as the configuration says, at
 * most tv_max_regions, none empty, none overlapping another.
 */
static int tv_read_regions(const u8 *record, u32 expected, struct tv_region **out, u32 *count)
{
	struct tv_region *regions;
	u8 *table;
	u32 i, j;
	int error;

	*out = NULL;
	*count = tv_le32(record + TARVEX_RECORD_REGION_COUNT);
	if (*count != expected || *count > tv_max_regions)
		return -EINVAL;
	table = kmalloc_array(*count ?: 1, TARVEX_REGION_ENTRY_SIZE, GFP_KERNEL_ACCOUNT);
	regions = kcalloc(*count ?: 1, sizeof(*regions), GFP_KERNEL_ACCOUNT);
	error = -ENOMEM;
	if (!table || !regions)
		goto fail;
	error = tv_read_user(tv_le64(record + TARVEX_RECORD_REGIONS), table,
			     (size_t)*count * TARVEX_REGION_ENTRY_SIZE);
	if (error)
		goto fail;
	error = -EINVAL;
	for (i = 0; i < *count; i++) {
		struct tv_region *r = &regions[i];
		const u8 *e = table + i * TARVEX_REGION_ENTRY_SIZE;

		r->host_start = tv_le64(e);
		r->guest_start = tv_le64(e + 8);
		r->size = tv_le64(e + 16);
		r->flags = tv_le64(e + 24);
		if (r->size == 0 || r->guest_start + r->size < r->guest_start)
			goto fail;
		for (j = 0; j < i; j++)
			if (r->guest_start < regions[j].guest_start + regions[j].size &&
			    regions[j].guest_start < r->guest_start + r->size)
				goto fail;
	}
	kfree(table);
	*out = regions;
	return 0;
fail:
	kfree(table);
	kfree(regions);
	return error;
}

/* The sum of the regions' sizes; U64_MAX when it does not fit. */
static u64 tv_regions_bytes(const struct tv_region *regions, u32 count)
{
	u64 sum = 0;
	u32 i;

	for (i = 0; i < count; i++)
		if (check_add_overflow(sum, regions[i].size, &sum))
			return U64_MAX;
	return sum;
}

/* Backs every region with zeroed memory; on failure frees what it got. */
static int tv_alloc_images(struct tv_region *regions, u32 count)
{
	u32 i;

	for (i = 0; i < count; i++) {
		regions[i].mem = __vmalloc(regions[i].size,
					   GFP_KERNEL_ACCOUNT | __GFP_ZERO | __GFP_NOWARN);
		if (!regions[i].mem)
			break;
	}
	if (i == count)
		return 0;
	while (i--) {
		vfree(regions[i].mem);
		regions[i].mem = NULL;
	}
	return -ENOMEM;
}

/* What create reads from the caller, and what went wrong in each part. */
struct tv_create_request {
	DECLARE_BITMAP(cpus, TV_MAX_CPUS);
	DECLARE_BITMAP(root_after, TV_MAX_CPUS);
	u8 config[TV_DOMAIN_FIXED_SIZE];
	u8 record[TARVEX_RECORD_SIZE];
	struct tv_region *regions;
	u32 region_count;
	u32 id;
	u64 root_cpu_set;
	int config_error; /* the configuration's fixed part */
	int cpus_error; /* its CPU table */
	int record_error; /* the registry record and its region table */
};

/* -EINVAL for a malformed argument record, whatever the state. */
static int tv_create_read(unsigned long arg, struct tv_create_request *r)
{
	u8 info[TARVEX_CREATE_INFO_SIZE];
	u64 record_at, config_at;
	u32 config_len;
	int error = tv_read_user(arg, info, sizeof(info));

	if (error)
		return error;
	record_at = tv_le64(info);
	config_at = tv_le64(info + 8);
	config_len = tv_le32(info + 16);
	r->root_cpu_set = tv_le64(info + 24);
	if (tv_le32(info + 20) || config_len < TV_DOMAIN_FIXED_SIZE)
		return -EINVAL;
	r->config_error = tv_read_user(config_at, r->config, sizeof(r->config));
	if (r->config_error)
		return 0;
	r->id = tv_le32(r->config + TV_CONFIG_ID_OFFSET);
	if (memcmp(r->config, "DOMAIN", 6) ||
	    TV_DOMAIN_FIXED_SIZE + tv_tables_size(r->config) > config_len || r->id == 0) {
		r->config_error = -EINVAL;
		return 0;
	}
	r->cpus_error = tv_read_cpu_table(config_at + TV_DOMAIN_FIXED_SIZE,
					  tv_le32(r->config + TV_CPU_SET_SIZE_OFFSET),
					  r->cpus);
	if (r->cpus_error)
		return 0;
	r->record_error = tv_read_user(record_at, r->record, sizeof(r->record));
	if (!r->record_error && tv_le32(r->record + TARVEX_RECORD_ID) != r->id)
		r->record_error = -EINVAL;
	if (!r->record_error)
		r->record_error = tv_read_regions(r->record,
						  tv_le32(r->config + TV_REGION_COUNT_OFFSET),
						  &r->regions, &r->region_count);
	return 0;
}

/* The checks against the state, in the order the records are read. */
static int tv_create_check(struct tv_create_request *r, struct tv_domain *root)
{
	u64 bytes;

	if (!tv.enabled)
		return -EINVAL;
	if (r->config_error)
		return r->config_error;
	if (tv_find(r->id))
		return -EINVAL;
	if (r->cpus_error)
		return r->cpus_error;
	if (!root || bitmap_empty(r->cpus, TV_MAX_CPUS) ||
	    !bitmap_subset(r->cpus, root->cpus, TV_MAX_CPUS))
		return -EINVAL;
	if (r->record_error)
		return r->record_error;
	bytes = tv_regions_bytes(r->regions, r->region_count);
	if (tv.guests >= tv_max_guests || bytes > tv_max_region_bytes ||
	    tv.region_bytes > tv_max_region_bytes - bytes)
		return -ENOMEM;
	return 0;
}

long tv_create(unsigned long arg)
{
	struct tv_create_request *r = kzalloc(sizeof(*r), GFP_KERNEL_ACCOUNT);
	struct tv_domain *root, *d;
	int error;

	if (!r)
		return -ENOMEM;
	error = tv_create_read(arg, r);
	if (!error)
		error = tv_lock_requests();
	if (error)
		goto out;
	root = tv_find(0);
	error = tv_create_check(r, root);
	if (!error)
		error = tv_alloc_images(r->regions, r->region_count);
	if (error)
		goto unlock;
	d = tv_domain_new(r->id, r->record + TARVEX_RECORD_NAME, r->cpus, r->regions,
			  r->region_count);
	r->regions = NULL; /* the domain owns them, even when it is gone */
	error = d ? tv_domain_publish(d) : -ENOMEM;
	if (error)
		goto unlock;
	/* The caller's copy of the root's CPUs is the last thing that can
	 * fail; until it is written the model is as it was.
	 */
	bitmap_andnot(r->root_after, root->cpus, r->cpus, TV_MAX_CPUS);
	error = tv_cpus_to_user(r->root_cpu_set, r->root_after);
	if (error) {
		kobject_del(&d->kobj);
		kobject_put(&d->kobj);
		goto unlock;
	}
	tv_domain_link(d);
	tv_set_cpus(root, r->root_after);
unlock:
	mutex_unlock(&tv.lock);
out:
	tv_free_regions(r->regions, r->region_count);
	kfree(r);
	return error;
}

long tv_read_cpu_info(unsigned long arg)
{
	struct tv_domain *root;
	u8 slot[8], *bytes;
	u64 address;
	int error = tv_read_user(arg, slot, sizeof(slot));

	if (error)
		return error;
	address = tv_le64(slot);
	bytes = kmalloc(TARVEX_CPU_SET_SIZE, GFP_KERNEL_ACCOUNT);
	if (!bytes)
		return -ENOMEM;
	error = tv_lock_requests();
	if (error)
		goto out;
	root = tv_find(0);
	if (!tv.enabled || !root)
		error = -EINVAL;
	else
		tv_cpus_to_bytes(root->cpus, bytes);
	mutex_unlock(&tv.lock);
	if (!error && address &&
	    copy_to_user(u64_to_user_ptr(address), bytes, TARVEX_CPU_SET_SIZE))
		error = -EFAULT;
out:
	kfree(bytes);
	return error;
}

static struct tv_region *tv_region_holding(struct tv_domain *d, u64 target, u64 size)
{
	u32 i;

	for (i = 0; i < d->region_count; i++) {
		struct tv_region *r = &d->regions[i];

		if (target >= r->guest_start && target - r->guest_start <= r->size &&
		    size <= r->size - (target - r->guest_start))
			return r;
	}
	return NULL;
}

/* The image is copied with the request lock dropped, straight into the
 * region: the domain's reference keeps the region's memory while it is
 * copied, even when the domain is destroyed meanwhile.
 */
long tv_load(unsigned long arg)
{
	u8 info[TARVEX_LOAD_INFO_SIZE], image[TARVEX_IMAGE_DESC_SIZE];
	u64 source, size, target;
	struct tv_region *region;
	struct tv_domain *d;
	u8 *dst = NULL;
	u32 id;
	int error = tv_read_user(arg, info, sizeof(info));

	if (!error)
		error = tv_read_id_info(tv_le64(info), &id);
	if (!error)
		error = tv_read_user(tv_le64(info + 8), image, sizeof(image));
	if (error)
		return error;
	source = tv_le64(image);
	size = tv_le64(image + 8);
	target = tv_le64(image + 16);
	if (tv_le64(image + 24))
		return -EINVAL;
	error = tv_lock_requests();
	if (error)
		return error;
	d = tv_guest(id);
	region = d && size ? tv_region_holding(d, target, size) : NULL;
	if (!d) {
		error = -EINVAL;
	} else if (size == 0) {
		error = 0;
	} else if (d->state == TV_RUNNING || d->state == TV_RUNNING_LOCKED) {
		error = -EBUSY;
	} else if (!region) {
		error = -EINVAL;
	} else {
		dst = (u8 *)region->mem + (target - region->guest_start);
		kobject_get(&d->kobj);
	}
	mutex_unlock(&tv.lock);
	if (!dst)
		return error;
	error = tv_copy_in_chunks(dst, source, size);
	kobject_put(&d->kobj);
	return error;
}

long tv_start(unsigned long arg)
{
	struct tv_domain *d;
	u32 id;
	int error = tv_read_id_info(arg, &id);

	if (error)
		return error;
	error = tv_lock_requests();
	if (error)
		return error;
	d = tv_guest(id);
	if (id == 0 && tv.enabled)
		error = -EBUSY; /* the root runs since enable */
	else if (!d)
		error = -EINVAL;
	else if (d->state == TV_RUNNING || d->state == TV_RUNNING_LOCKED)
		error = -EBUSY;
	else if (d->state != TV_CREATED)
		error = -EINVAL;
	else
		tv_set_state(d, TV_RUNNING);
	mutex_unlock(&tv.lock);
	return error;
}

long tv_get_info(unsigned long arg)
{
	struct tv_domain *d;
	long result;
	u32 id;
	int error = tv_read_id_info(arg, &id);

	if (error)
		return error;
	error = tv_lock_requests();
	if (error)
		return error;
	d = tv_find(id);
	result = d ? d->state : -EINVAL;
	mutex_unlock(&tv.lock);
	return result;
}

long tv_destroy(unsigned long arg)
{
	unsigned long *root_after;
	u8 info[TARVEX_DESTROY_INFO_SIZE], record[4];
	struct tv_domain *d, *root;
	int error = tv_read_user(arg, info, sizeof(info));

	if (!error)
		error = tv_read_user(tv_le64(info), record, sizeof(record));
	if (error)
		return error;
	root_after = bitmap_zalloc(TV_MAX_CPUS, GFP_KERNEL_ACCOUNT);
	if (!root_after)
		return -ENOMEM;
	error = tv_lock_requests();
	if (error)
		goto out;
	d = tv_guest(tv_le32(record));
	root = tv_find(0);
	if (!d || !root) {
		error = -EINVAL;
		goto unlock;
	}
	/* Handed back before anything changes: a failed copy changes nothing. */
	bitmap_or(root_after, root->cpus, d->cpus, TV_MAX_CPUS);
	error = tv_cpus_to_user(tv_le64(info + 8), root_after);
	if (!error) {
		tv_set_cpus(root, root_after);
		tv_domain_remove(d);
	}
unlock:
	mutex_unlock(&tv.lock);
out:
	bitmap_free(root_after);
	return error;
}
