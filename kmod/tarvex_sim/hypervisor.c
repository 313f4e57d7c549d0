// SPDX-License-Identifier: GPL-2.0
/*
 * The hypervisor-wide requests: the memory mapping, enable and disable, the
 * root domain's PCI devices and the debug switch.
 *
 * Enable checks what a real hypervisor would find when it starts: the
 * firmware at the start of the hypervisor memory with the online CPU count
 * in its header, and the configuration copied to offset
 * N = base_size + per_cpu_size * cpu_count, byte for byte equal to the
 * configuration the caller passed. The configuration is read once: its
 * fixed part first, which gives the length of the rest, then only the rest,
 * so that every length comes from the one copy the checks see, whatever
 * another thread writes meanwhile.
 */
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

DEFINE_SPINLOCK(tv_mem_lock);

struct tv_enable_info {
	u64 config;
	u64 root;
};

static int tv_read_enable_info(unsigned long arg, struct tv_enable_info *info)
{
	u8 raw[TARVEX_ENABLE_INFO_SIZE];
	int error = tv_read_user(arg, raw, sizeof(raw));

	if (error)
		return error;
	info->config = tv_le64(raw);
	info->root = tv_le64(raw + 8);
	return 0;
}

/* The system configuration's fixed part; NULL with *error set. */
static u8 *tv_read_system_fixed(u64 address, int *error)
{
	u8 *fixed = kmalloc(TV_SYSTEM_FIXED_SIZE, GFP_KERNEL_ACCOUNT);

	*error = fixed ? tv_read_user(address, fixed, TV_SYSTEM_FIXED_SIZE) : -ENOMEM;
	if (*error) {
		kfree(fixed);
		return NULL;
	}
	return fixed;
}

static void tv_hvmem_release(struct kref *ref)
{
	struct tv_hvmem *m = container_of(ref, struct tv_hvmem, ref);

	vfree(m->mem);
	kfree(m);
}

void tv_hvmem_put(struct tv_hvmem *m)
{
	kref_put(&m->ref, tv_hvmem_release);
}

struct tv_hvmem *tv_hvmem_get(void)
{
	struct tv_hvmem *m;

	spin_lock(&tv_mem_lock);
	m = tv.mem;
	if (m)
		kref_get(&m->ref);
	spin_unlock(&tv_mem_lock);
	return m;
}

static void tv_hvmem_set(struct tv_hvmem *m)
{
	spin_lock(&tv_mem_lock);
	tv.mem = m;
	spin_unlock(&tv_mem_lock);
}

static struct tv_hvmem *tv_hvmem_alloc(u64 size)
{
	struct tv_hvmem *m = kzalloc(sizeof(*m), GFP_KERNEL_ACCOUNT);

	if (!m)
		return NULL;
	/* Whole pages: ->mmap hands out every page of the last one. */
	m->mem = __vmalloc(PAGE_ALIGN(size), GFP_KERNEL_ACCOUNT | __GFP_ZERO | __GFP_NOWARN);
	if (!m->mem) {
		kfree(m);
		return NULL;
	}
	kref_init(&m->ref);
	m->size = size;
	return m;
}

long tv_mem_map(unsigned long arg)
{
	struct tv_hvmem *m = NULL;
	u64 size;
	u8 *fixed;
	int error;

	fixed = tv_read_system_fixed(arg, &error);
	if (!fixed)
		return error;
	size = tv_le64(fixed + TV_MEM_SIZE_OFFSET);
	kfree(fixed);
	error = tv_lock_requests();
	if (error)
		return error;
	if (tv.mem)
		error = -EBUSY;
	else if (size == 0)
		error = -EINVAL;
	else if (size > TV_MAX_HYPERVISOR_MEMORY)
		error = -ENOMEM;
	else
		m = tv_hvmem_alloc(size);
	if (!error && !m)
		error = -ENOMEM;
	if (!error)
		tv_hvmem_set(m);
	mutex_unlock(&tv.lock);
	return error;
}

long tv_mem_unmap(unsigned long arg)
{
	struct tv_hvmem *m = NULL;
	int error = tv_lock_requests();

	if (error)
		return error;
	if (tv.enabled)
		error = -EBUSY;
	else if (!tv.mem)
		error = -EINVAL;
	if (!error) {
		m = tv.mem;
		tv_hvmem_set(NULL);
	}
	mutex_unlock(&tv.lock);
	if (m)
		tv_hvmem_put(m);
	return error;
}

/* The hypervisor memory holds the firmware and, at its offset, `config`.
 * REQUIRES: tv.lock, tv.mem.
 */
static int tv_check_placement(const u8 *config, u64 size)
{
	const u8 *header = tv.mem->mem;
	u64 base, per_cpu, offset, mem_size = tv.mem->size;
	u32 cpu_count;

	if (mem_size < TV_FIRMWARE_HEADER_SIZE || memcmp(header, "QLTARVEX", 8))
		return -EINVAL;
	cpu_count = tv_le32(header + TV_FIRMWARE_CPU_COUNT_OFFSET);
	if (cpu_count != num_online_cpus())
		return -EINVAL;
	base = tv_le64(header + 8);
	per_cpu = tv_le64(header + 16);
	if (check_mul_overflow(per_cpu, (u64)cpu_count, &offset) ||
	    check_add_overflow(offset, base, &offset))
		return -EINVAL;
	if (offset > mem_size || size > mem_size - offset)
		return -EINVAL;
	return memcmp(header + offset, config, size) ? -EINVAL : 0;
}

/* What enable reads from the caller, before it takes the request lock. */
struct tv_enable_request {
	DECLARE_BITMAP(cpus, TV_MAX_CPUS);
	u8 record[TARVEX_RECORD_SIZE];
	u8 *config; /* `size` bytes */
	u64 size;
	int config_error; /* reading or refusing the configuration */
	int root_error; /* reading the root's record */
};

/* The memory size the configuration must fit in, as it is now; the
 * request checks it again under the lock.
 */
static u64 tv_mem_size_now(void)
{
	struct tv_hvmem *m = tv_hvmem_get();
	u64 size = m ? m->size : 0;

	if (m)
		tv_hvmem_put(m);
	return size;
}

/* Reads the configuration (fixed part, then the rest once) and the root's
 * record.
 */
static int tv_enable_read(const struct tv_enable_info *info, struct tv_enable_request *r)
{
	const u8 *descriptor;
	int error;
	u8 *fixed = tv_read_system_fixed(info->config, &error);

	if (!fixed)
		return error;
	if (memcmp(fixed, "JHSYST", 6)) {
		kfree(fixed);
		return -EINVAL;
	}
	descriptor = fixed + TV_ROOT_DESCRIPTOR_OFFSET;
	r->size = TV_SYSTEM_FIXED_SIZE + tv_tables_size(descriptor);
	if (r->size > tv_mem_size_now()) {
		kfree(fixed);
		return -EINVAL;
	}
	r->config = kvmalloc(r->size, GFP_KERNEL_ACCOUNT);
	if (!r->config) {
		kfree(fixed);
		return -ENOMEM;
	}
	memcpy(r->config, fixed, TV_SYSTEM_FIXED_SIZE);
	kfree(fixed);
	error = tv_copy_in_chunks(r->config + TV_SYSTEM_FIXED_SIZE,
				  info->config + TV_SYSTEM_FIXED_SIZE,
				  r->size - TV_SYSTEM_FIXED_SIZE);
	if (error)
		return error;
	/* The CPU table's length is part of the table sizes above: it lies
	 * inside the copy.
	 */
	descriptor = r->config + TV_ROOT_DESCRIPTOR_OFFSET;
	error = tv_cpus_from_bytes(r->config + TV_SYSTEM_FIXED_SIZE,
				   tv_le32(descriptor + TV_CPU_SET_SIZE_OFFSET), r->cpus);
	if (!error && bitmap_empty(r->cpus, TV_MAX_CPUS))
		error = -EINVAL;
	/* A root may name only CPUs this machine can have. */
	if (!error && find_next_bit(r->cpus, TV_MAX_CPUS, nr_cpu_ids) < TV_MAX_CPUS)
		error = -EINVAL;
	return error;
}

long tv_enable(unsigned long arg)
{
	struct tv_enable_request *r;
	struct tv_enable_info info;
	struct tv_domain *root;
	int error = tv_read_enable_info(arg, &info);

	if (error)
		return error;
	r = kzalloc(sizeof(*r), GFP_KERNEL_ACCOUNT);
	if (!r)
		return -ENOMEM;
	r->config_error = tv_enable_read(&info, r);
	if (!r->config_error)
		r->root_error = tv_read_user(info.root, r->record, sizeof(r->record));
	error = tv_lock_requests();
	if (error)
		goto out;
	if (tv.enabled)
		error = -EBUSY;
	else if (!tv.mem)
		error = -EINVAL;
	else if (r->config_error)
		error = r->config_error;
	else if (r->size > tv.mem->size)
		error = -EINVAL; /* unmapped and mapped smaller meanwhile */
	else
		error = tv_check_placement(r->config, r->size) ?: r->root_error;
	if (!error) {
		root = tv_domain_new(0, r->record + TARVEX_RECORD_NAME, r->cpus, NULL, 0);
		if (root)
			root->state = TV_RUNNING; /* before sysfs shows it */
		error = root ? tv_domain_publish(root) : -ENOMEM;
		if (!error) {
			tv_domain_link(root);
			tv.enabled = true;
		}
	}
	mutex_unlock(&tv.lock);
out:
	kvfree(r->config);
	kfree(r);
	return error;
}

long tv_disable(unsigned long arg)
{
	struct tv_domain *root;
	int error = tv_lock_requests();

	if (error)
		return error;
	if (!tv.enabled)
		error = -EINVAL;
	else if (tv.guests)
		error = -EBUSY;
	if (!error) {
		root = tv_find(0);
		if (root)
			tv_domain_remove(root);
		tv.enabled = false;
		tv.root_pci_held = false;
	}
	mutex_unlock(&tv.lock);
	return error;
}

long tv_pci_add(unsigned long arg)
{
	struct tv_enable_info info;
	u8 *fixed;
	int error = tv_read_enable_info(arg, &info);

	if (error)
		return error;
	/* Read before the state is known; refused in the order of a driver
	 * that reads it after: not enabled, then unreadable.
	 */
	fixed = tv_read_system_fixed(info.config, &error);
	kfree(fixed);
	if (error == -ENOMEM)
		return error;
	if (tv_lock_requests())
		return -EINTR;
	if (!tv.enabled)
		error = -EINVAL;
	if (!error)
		tv.root_pci_held = true;
	mutex_unlock(&tv.lock);
	return error;
}

/* The argument is the root domain's record itself; a null one names no
 * root, which is refused like any record that is not the root's.
 */
long tv_pci_remove(unsigned long arg)
{
	u8 id_info[TARVEX_ID_INFO_SIZE];
	int error;

	if (!arg)
		return -EINVAL;
	error = tv_read_user(arg, id_info, sizeof(id_info));
	if (error)
		return error;
	if (tv_le32(id_info) || tv_le32(id_info + 4))
		return -EINVAL;
	error = tv_lock_requests();
	if (error)
		return error;
	if (!tv.enabled)
		error = -EINVAL;
	else
		tv.root_pci_held = false;
	mutex_unlock(&tv.lock);
	return error;
}

long tv_debug_request(unsigned long arg)
{
	u8 raw[4];
	u32 on;
	int error = tv_read_user(arg, raw, sizeof(raw));

	if (error)
		return error;
	on = tv_le32(raw);
	if (on > 1)
		return -EINVAL;
	error = tv_lock_requests();
	if (error)
		return error;
	tv.debug = on;
	mutex_unlock(&tv.lock);
	return 0;
}
