// SPDX-License-Identifier: GPL-2.0
/*
 * The guest-domain requests and the list of domains.
 *
 * A guest takes its id from the configuration the caller passes (the caller
 * chose it), its CPUs from the configuration's CPU set, which the root must
 * own and hands over for the guest's lifetime, and its memory regions from
 * the caller's registry record. Each region is a vmalloc'd buffer, so loads
 * land where a test can read them back (debugfs guest/<id>/).
 */
#include <linux/version.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "tarvex_sim.h"

// Caps the region count a record may declare; tv_read_regions refuses any larger count before it
// allocates its tables.
#define TV_MAX_REGIONS 256
/* The largest region the model backs with memory. */
#define TV_MAX_REGION_SIZE (1ull << 30)
// Load copies move at most this many bytes (1 MiB) per tv_read_user call.
#define TV_LOAD_CHUNK (1u << 20)
#define TV_RECORD_REGION_COUNT_OFFSET 552
#define TV_RECORD_REGIONS_OFFSET 560
#define TV_CPU_SET_SIZE_OFFSET 48
#define TV_REGION_COUNT_OFFSET 52
#define TV_CONFIG_ID_OFFSET 40

/* How much each counter of a running domain grows per successful request,
 * in the order of the counter files (sysfs.c). */
static const u64 tv_counter_steps[TV_COUNTERS] = { 5, 2, 1, 3, 1, 1, 1, 1 };

// Linear search of tv.domains. tv_domain_add keeps the list sorted by id, so the root (id 0) is
// found first when it exists.
struct tv_domain *tv_find(u32 id)
{
	struct tv_domain *d;

	list_for_each_entry(d, &tv.domains, node)
		if (d->id == id)
			return d;
	return NULL;
}

// Same lookup, but id 0 never matches, so the root cannot be loaded into, started or destroyed
// through this path.
struct tv_domain *tv_guest(u32 id)
{
	return id == 0 ? NULL : tv_find(id);
}

static struct tv_domain *tv_root(void)
{
	return tv_find(0);
}

const char *tv_state_text(int state)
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

// Accepts a null table. Entries whose mem is still null (kcalloc'd and never allocated) are passed
// to vfree, which ignores null, so a half-allocated table is freed correctly.
static void tv_free_regions(struct tv_region *regions, u32 count)
{
	u32 i;

	if (!regions)
		return;
	for (i = 0; i < count; i++)
		vfree(regions[i].mem);
	kfree(regions);
}

// Takes ownership of regions: on allocation failure they are freed here, and afterwards the
// kobject release frees them. The name is copied only up to 32 bytes and need not end in a
// terminator.
struct tv_domain *tv_domain_new(u32 id, const char *name, size_t name_len,
				const unsigned long *cpus, struct tv_region *regions,
				u32 region_count)
{
	struct tv_domain *d = kzalloc(sizeof(*d), GFP_KERNEL);

	if (!d) {
		tv_free_regions(regions, region_count);
		return NULL;
	}
	kobject_init(&d->kobj, &tv_domain_ktype);
	d->id = id;
	memcpy(d->name, name, min_t(size_t, name_len, 32));
	d->state = TV_CREATED;
	bitmap_copy(d->cpus, cpus, TV_MAX_CPUS);
	d->regions = regions;
	d->region_count = region_count;
	return d;
}

/* kobject release: the last reference to the domain is gone. */
void tv_domain_release(struct kobject *kobj)
{
	struct tv_domain *d = container_of(kobj, struct tv_domain, kobj);

	tv_free_regions(d->regions, d->region_count);
	kfree(d);
}

// On sysfs failure the put drops the only reference, so release frees the domain and its regions;
// the caller must not touch d afterwards.
int tv_domain_add(struct tv_domain *d)
{
	struct tv_domain *at;
	int error = tv_sysfs_add(d);

	if (error) {
		kobject_put(&d->kobj);
		return error;
	}
	tv_debugfs_add_domain(d);
	// Finds the first domain with a larger id, or ends on the list head. Adding before that node
	// keeps ids ascending: with ids 0, 3, 7, a new 5 goes before 7, and a new 9 goes at the tail.
	list_for_each_entry(at, &tv.domains, node)
		if (at->id > d->id)
			break;
	spin_lock(&tv_show_lock);
	list_add_tail(&d->node, &at->node);
	spin_unlock(&tv_show_lock);
	return 0;
}

// Unlinks before tearing down debugfs and sysfs. The final put frees the regions only once the
// last reference is gone.
void tv_domain_remove(struct tv_domain *d)
{
	spin_lock(&tv_show_lock);
	list_del(&d->node);
	spin_unlock(&tv_show_lock);
	debugfs_remove_recursive(d->debug_dir);
	kobject_del(&d->kobj);
	kobject_put(&d->kobj);
}

// State and CPU writes take tv_show_lock, as list changes do, so code reading under that lock
// never sees a half-made update.
void tv_domain_set_state(struct tv_domain *d, int state)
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

// Only TV_RUNNING domains grow; running/locked, created and stopped ones keep their counters. Each
// successful request adds 5 to the first counter, 2 to the second, and so on.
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
	u8 raw[8];
	int error = tv_read_user(address, raw, sizeof(raw));

	if (error)
		return error;
	*id = get_unaligned_le32(raw);
	// A non-zero second word makes the whole info invalid, even though the id was read.
	return get_unaligned_le32(raw + 4) ? -EINVAL : 0;
}

/* The CPU table of a configuration in the caller's memory, read in chunks
 * so that its size bounds nothing the kernel allocates. An unreadable byte
 * is -EFAULT even when an earlier byte named a CPU past the last. */
static int tv_read_cpu_table(u64 address, u32 size, unsigned long *cpus)
{
	u8 chunk[TV_CPU_SET_BYTES];
	bool beyond = false;
	u32 done, len;
	int error;

	bitmap_zero(cpus, TV_MAX_CPUS);
	// Only the first chunk names CPUs. Any later chunk is read only to check that it is all zero,
	// and a non-zero byte there fails the call only after every byte has been read.
	for (done = 0; done < size; done += len) {
		len = min_t(u32, sizeof(chunk), size - done);
		error = tv_read_user(address + done, chunk, len);
		if (error)
			return error;
		if (done == 0)
			tv_cpus_from_bytes(chunk, len, cpus);
		else if (memchr_inv(chunk, 0, len))
			beyond = true;
	}
	return beyond ? -EINVAL : 0;
}

/* The record's region table: as many regions as the configuration says, at
 * most TV_MAX_REGIONS, none empty, none overlapping another. */
static int tv_read_regions(const u8 *record, u32 expected, struct tv_region **out)
{
	u32 count = get_unaligned_le32(record + TV_RECORD_REGION_COUNT_OFFSET);
	struct tv_region *regions;
	u8 *table;
	u32 i, j;
	int error;

	*out = NULL;
	// The record's own count must equal the one in the configuration.
	if (count != expected || count > TV_MAX_REGIONS)
		return -EINVAL;
	// At least one entry is allocated, so a count of zero still yields real buffers and the
	// failure check below only catches a failed allocation.
	table = kmalloc_array(count ? count : 1, TV_REGION_ENTRY_SIZE, GFP_KERNEL);
	regions = kcalloc(count ? count : 1, sizeof(*regions), GFP_KERNEL);
	error = -ENOMEM;
	if (!table || !regions)
		goto fail;
	error = tv_read_user(get_unaligned_le64(record + TV_RECORD_REGIONS_OFFSET), table,
			     (size_t)count * TV_REGION_ENTRY_SIZE);
	if (error)
		goto fail;
	error = -EINVAL;
	for (i = 0; i < count; i++) {
		struct tv_region *r = &regions[i];
		const u8 *e = table + i * TV_REGION_ENTRY_SIZE;

		r->host_start = get_unaligned_le64(e);
		r->guest_start = get_unaligned_le64(e + 8);
		r->size = get_unaligned_le64(e + 16);
		r->flags = get_unaligned_le64(e + 24);
		// Regions are half-open [guest_start, guest_start+size). Empty or wrapping ones are
		// refused, and the pairwise test rejects any overlap: 0x0+0x1000 and 0x1000+0x1000 are
		// accepted, but 0x0+0x1001 and 0x1000+0x1000 are not.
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

/* Backs every region with zeroed memory. */
static int tv_alloc_images(struct tv_region *regions, u32 count)
{
	u32 i;

	// Sizes above TV_MAX_REGION_SIZE are reported as -ENOMEM without trying. On any failure the
	// caller frees the partly filled table.
	for (i = 0; i < count; i++) {
		if (regions[i].size > TV_MAX_REGION_SIZE)
			return -ENOMEM;
		regions[i].mem = __vmalloc(regions[i].size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN);
		if (!regions[i].mem)
			return -ENOMEM;
	}
	return 0;
}

long tv_create(unsigned long arg)
{
	DECLARE_BITMAP(cpus, TV_MAX_CPUS);
	DECLARE_BITMAP(root_after, TV_MAX_CPUS);
	u8 info[32], config[TV_DOMAIN_FIXED_SIZE];
	struct tv_region *regions = NULL;
	struct tv_domain *root, *d;
	u64 record_at, config_at, root_cpu_set;
	u32 config_len, id, region_count = 0;
	u8 *record = NULL;
	int error = tv_read_user(arg, info, sizeof(info));

	if (error)
		return error;
	// The info block holds the record address, the config address, the config length, a word at
	// offset 20 that must be zero, and the address that receives the root's remaining CPU set.
	record_at = get_unaligned_le64(info);
	config_at = get_unaligned_le64(info + 8);
	config_len = get_unaligned_le32(info + 16);
	root_cpu_set = get_unaligned_le64(info + 24);
	if (get_unaligned_le32(info + 20) || !tv.enabled || config_len < TV_DOMAIN_FIXED_SIZE)
		return -EINVAL;
	error = tv_read_user(config_at, config, sizeof(config));
	if (error)
		return error;
	// The fixed part must start with "DOMAIN", and the variable tables it announces must fit
	// inside config_len.
	if (memcmp(config, "DOMAIN", 6) ||
	    TV_DOMAIN_FIXED_SIZE + tv_tables_size(config) > config_len)
		return -EINVAL;
	id = get_unaligned_le32(config + TV_CONFIG_ID_OFFSET);
	if (id == 0 || tv_find(id))
		return -EINVAL;
	error = tv_read_cpu_table(config_at + TV_DOMAIN_FIXED_SIZE,
				  get_unaligned_le32(config + TV_CPU_SET_SIZE_OFFSET), cpus);
	if (error)
		return error;
	root = tv_root();
	// The guest's CPUs must be non-empty and all currently owned by the root.
	if (!root || bitmap_empty(cpus, TV_MAX_CPUS) ||
	    !bitmap_subset(cpus, root->cpus, TV_MAX_CPUS))
		return -EINVAL;

	record = kmalloc(TV_DOMAIN_RECORD_SIZE, GFP_KERNEL);
	if (!record)
		return -ENOMEM;
	error = tv_read_user(record_at, record, TV_DOMAIN_RECORD_SIZE);
	if (!error && get_unaligned_le32(record) != id)
		error = -EINVAL;
	if (!error)
		error = tv_read_regions(record, get_unaligned_le32(config + TV_REGION_COUNT_OFFSET),
				       &regions);
	if (error)
		goto out;
	region_count = get_unaligned_le32(record + TV_RECORD_REGION_COUNT_OFFSET);
	error = tv_alloc_images(regions, region_count);
	if (error) {
		tv_free_regions(regions, region_count);
		goto out;
	}
	// The root's reduced CPU set is written to the caller before the domain is added, so a failed
	// write leaves the model unchanged. The root shrinks only once the add succeeds.
	bitmap_andnot(root_after, root->cpus, cpus, TV_MAX_CPUS);
	error = tv_cpus_to_user(root_cpu_set, root_after);
	if (error) {
		tv_free_regions(regions, region_count);
		goto out;
	}
	d = tv_domain_new(id, record + 8, strnlen(record + 8, 32), cpus, regions, region_count);
	error = d ? tv_domain_add(d) : -ENOMEM;
	if (!error)
		tv_set_cpus(root, root_after);
out:
	kfree(record);
	return error;
}

long tv_read_cpu_info(unsigned long arg)
{
	u8 slot[8];
	int error = tv_read_user(arg, slot, sizeof(slot));

	if (error)
		return error;
	// Writes the root's current CPU set to the address held in the caller's 8-byte slot.
	if (!tv.enabled || !tv_root())
		return -EINVAL;
	return tv_cpus_to_user(get_unaligned_le64(slot), tv_root()->cpus);
}

static struct tv_region *tv_region_holding(struct tv_domain *d, u64 target, u64 size)
{
	u32 i;

	for (i = 0; i < d->region_count; i++) {
		struct tv_region *r = &d->regions[i];

		// Written with subtractions so target+size cannot wrap. Example: for a region at 0x1000 of
		// size 0x2000, target 0x2000 with size 0x1000 has offset 0x1000 and fits exactly, while
		// size 0x1001 does not.
		if (target >= r->guest_start && target - r->guest_start <= r->size &&
		    size <= r->size - (target - r->guest_start))
			return r;
	}
	return NULL;
}

long tv_load(unsigned long arg)
{
	u8 info[16], image[32];
	u64 source, size, target, done;
	struct tv_region *region;
	struct tv_domain *d;
	u32 id, len;
	int error = tv_read_user(arg, info, sizeof(info));

	if (!error)
		error = tv_read_id_info(get_unaligned_le64(info), &id);
	if (!error)
		error = tv_read_user(get_unaligned_le64(info + 8), image, sizeof(image));
	if (error)
		return error;
	source = get_unaligned_le64(image);
	size = get_unaligned_le64(image + 8);
	target = get_unaligned_le64(image + 16);
	if (get_unaligned_le64(image + 24))
		return -EINVAL;
	d = tv_guest(id);
	if (!d)
		return -EINVAL;
	// An empty load succeeds before the state and region checks, even for a running guest.
	if (size == 0)
		return 0;
	if (d->state == TV_RUNNING || d->state == TV_RUNNING_LOCKED)
		return -EBUSY;
	region = tv_region_holding(d, target, size);
	if (!region)
		return -EINVAL;
	// Copies in 1 MiB steps straight into the region's buffer: 2.5 MiB takes three reads of 1, 1
	// and 0.5 MiB. A failing read returns with the earlier chunks already written.
	for (done = 0; done < size; done += len) {
		len = min_t(u64, TV_LOAD_CHUNK, size - done);
		error = tv_read_user(source + done, (u8 *)region->mem +
				     (target - region->guest_start) + done, len);
		if (error)
			return error;
	}
	return 0;
}

long tv_start(unsigned long arg)
{
	struct tv_domain *d;
	u32 id;
	int error = tv_read_id_info(arg, &id);

	if (error)
		return error;
	d = tv_guest(id);
	if (id == 0 && tv.enabled)
		return -EBUSY; /* the root runs since enable */
	if (!d)
		return -EINVAL;
	if (d->state == TV_RUNNING || d->state == TV_RUNNING_LOCKED)
		return -EBUSY;
	// Only a created domain may start; shut-down and failed ones cannot be restarted.
	if (d->state != TV_CREATED)
		return -EINVAL;
	tv_domain_set_state(d, TV_RUNNING);
	return 0;
}

long tv_get_info(unsigned long arg)
{
	struct tv_domain *d;
	u32 id;
	int error = tv_read_id_info(arg, &id);

	if (error)
		return error;
	// Unlike the guest requests, this one also answers for the root. The non-negative state value
	// is itself the result.
	d = tv_find(id);
	return d ? d->state : -EINVAL;
}

long tv_destroy(unsigned long arg)
{
	DECLARE_BITMAP(root_after, TV_MAX_CPUS);
	u8 info[16], record[4];
	struct tv_domain *d, *root;
	int error = tv_read_user(arg, info, sizeof(info));

	if (!error)
		error = tv_read_user(get_unaligned_le64(info), record, sizeof(record));
	if (error)
		return error;
	// Only the record's first four bytes, the id, are read.
	d = tv_guest(get_unaligned_le32(record));
	root = tv_root();
	if (!d || !root)
		return -EINVAL;
	// The root takes back the guest's CPUs. The caller is told first, and if that write fails,
	// neither the root nor the guest changes.
	bitmap_or(root_after, root->cpus, d->cpus, TV_MAX_CPUS);
	error = tv_cpus_to_user(get_unaligned_le64(info + 8), root_after);
	if (error)
		return error;
	tv_set_cpus(root, root_after);
	tv_domain_remove(d);
	return 0;
}
