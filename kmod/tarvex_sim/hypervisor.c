// SPDX-License-Identifier: GPL-2.0
/*
 * The hypervisor-wide requests: the memory mapping, enable and disable, the
 * root domain's PCI devices and the debug switch.
 *
 * Enable checks what a real hypervisor would find when it starts: the
 * firmware at the start of the hypervisor memory with the online CPU count
 * in its header, and the configuration copied to offset
 * N = base_size + per_cpu_size * cpu_count, byte for byte equal to the
 * configuration the caller passed.
 */
#include <linux/version.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif
#include <linux/cpumask.h>
#include <linux/mm.h>
#include <linux/overflow.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "tarvex_sim.h"

#define TV_MEM_SIZE_OFFSET 28
#define TV_FIRMWARE_HEADER_SIZE 52
#define TV_FIRMWARE_CPU_COUNT_OFFSET 48
/* The largest hypervisor memory the model reserves. */
#define TV_MAX_HYPERVISOR_MEMORY (256ull << 20)

struct tv_enable_info {
	u64 config;
	u64 root;
};

static int tv_read_enable_info(unsigned long arg, struct tv_enable_info *info)
{
	u8 raw[16];
	int error = tv_read_user(arg, raw, sizeof(raw));

	if (error)
		return error;
	info->config = get_unaligned_le64(raw);
	info->root = get_unaligned_le64(raw + 8);
	return 0;
}

long tv_mem_map(unsigned long arg)
{
	u8 *fixed;
	u64 size;
	int error;

	fixed = kmalloc(TV_SYSTEM_FIXED_SIZE, GFP_KERNEL);
	if (!fixed)
		return -ENOMEM;
	error = tv_read_user(arg, fixed, TV_SYSTEM_FIXED_SIZE);
	size = error ? 0 : get_unaligned_le64(fixed + TV_MEM_SIZE_OFFSET);
	kfree(fixed);
	if (error)
		return error;
	if (tv.mapped)
		return -EBUSY;
	if (size == 0)
		return -EINVAL;
	if (size > TV_MAX_HYPERVISOR_MEMORY)
		return -ENOMEM;
	tv.mem = vmalloc_user(size);
	if (!tv.mem)
		return -ENOMEM;
	tv.mapped = true;
	tv.mem_size = size;
	return 0;
}

long tv_mem_unmap(unsigned long arg)
{
	if (tv.enabled)
		return -EBUSY;
	if (!tv.mapped)
		return -EINVAL;
	vfree(tv.mem);
	tv.mem = NULL;
	tv.mapped = false;
	tv.mem_size = 0;
	return 0;
}

/* The hypervisor memory holds the firmware and, at its offset, `config`. */
static int tv_check_placement(const u8 *config, u64 size)
{
	const u8 *header = tv.mem;
	u64 base, per_cpu, offset;
	u32 cpu_count;

	if (tv.mem_size < TV_FIRMWARE_HEADER_SIZE || memcmp(header, "QLTARVEX", 8))
		return -EINVAL;
	cpu_count = get_unaligned_le32(header + TV_FIRMWARE_CPU_COUNT_OFFSET);
	if (cpu_count != num_online_cpus())
		return -EINVAL;
	base = get_unaligned_le64(header + 8);
	per_cpu = get_unaligned_le64(header + 16);
	if (check_mul_overflow(per_cpu, (u64)cpu_count, &offset) ||
	    check_add_overflow(offset, base, &offset))
		return -EINVAL;
	if (offset > tv.mem_size || size > tv.mem_size - offset)
		return -EINVAL;
	return memcmp((const u8 *)tv.mem + offset, config, size) ? -EINVAL : 0;
}

long tv_enable(unsigned long arg)
{
	DECLARE_BITMAP(cpus, TV_MAX_CPUS);
	struct tv_enable_info info;
	u8 record[TV_DOMAIN_RECORD_SIZE];
	struct tv_domain *root;
	u8 *config;
	u64 size;
	int error = tv_read_enable_info(arg, &info);

	if (error)
		return error;
	if (tv.enabled)
		return -EBUSY;
	if (!tv.mapped)
		return -EINVAL;
	config = kvmalloc(TV_SYSTEM_FIXED_SIZE, GFP_KERNEL);
	if (!config)
		return -ENOMEM;
	error = tv_read_user(info.config, config, TV_SYSTEM_FIXED_SIZE);
	if (error)
		goto out;
	error = -EINVAL;
	if (memcmp(config, "JHSYST", 6))
		goto out;
	size = TV_SYSTEM_FIXED_SIZE + tv_tables_size(config + TV_ROOT_DESCRIPTOR_OFFSET);
	if (size > tv.mem_size)
		goto out;
	kvfree(config);
	config = kvmalloc(size, GFP_KERNEL);
	error = -ENOMEM;
	if (!config)
		goto out;
	error = tv_read_user(info.config, config, size);
	if (!error)
		error = tv_check_placement(config, size);
	if (!error)
		error = tv_cpus_from_bytes(config + TV_SYSTEM_FIXED_SIZE,
					   get_unaligned_le32(config + TV_ROOT_DESCRIPTOR_OFFSET + 48),
					   cpus);
	if (!error && bitmap_empty(cpus, TV_MAX_CPUS))
		error = -EINVAL;
	if (!error)
		error = tv_read_user(info.root, record, sizeof(record));
	if (error)
		goto out;
	root = tv_domain_new(0, record + 8, strnlen(record + 8, 32), cpus, NULL, 0);
	error = -ENOMEM;
	if (!root)
		goto out;
	root->state = TV_RUNNING;
	error = tv_domain_add(root);
	if (!error)
		tv.enabled = true;
out:
	kvfree(config);
	return error;
}

long tv_disable(unsigned long arg)
{
	struct tv_domain *d, *root = NULL;

	if (!tv.enabled)
		return -EINVAL;
	list_for_each_entry(d, &tv.domains, node) {
		if (d->id != 0)
			return -EBUSY;
		root = d;
	}
	if (root)
		tv_domain_remove(root);
	tv.enabled = false;
	tv.root_pci_held = false;
	return 0;
}

long tv_pci_add(unsigned long arg)
{
	struct tv_enable_info info;
	u8 *config;
	int error = tv_read_enable_info(arg, &info);

	if (error)
		return error;
	if (!tv.enabled)
		return -EINVAL;
	config = kmalloc(TV_SYSTEM_FIXED_SIZE, GFP_KERNEL);
	if (!config)
		return -ENOMEM;
	error = tv_read_user(info.config, config, TV_SYSTEM_FIXED_SIZE);
	kfree(config);
	if (error)
		return error;
	tv.root_pci_held = true;
	return 0;
}

/* The argument is the root domain's record itself; a null one names no
 * root, which is refused like any record that is not the root's. */
long tv_pci_remove(unsigned long arg)
{
	u8 id_info[8];
	int error;

	if (!arg)
		return -EINVAL;
	error = tv_read_user(arg, id_info, sizeof(id_info));
	if (error)
		return error;
	if (get_unaligned_le32(id_info) || get_unaligned_le32(id_info + 4) || !tv.enabled)
		return -EINVAL;
	tv.root_pci_held = false;
	return 0;
}

long tv_debug_request(unsigned long arg)
{
	u8 raw[4];
	u32 on;
	int error = tv_read_user(arg, raw, sizeof(raw));

	if (error)
		return error;
	on = get_unaligned_le32(raw);
	if (on > 1)
		return -EINVAL;
	tv.debug = on;
	return 0;
}
