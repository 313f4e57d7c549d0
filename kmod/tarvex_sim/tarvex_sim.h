/* SPDX-License-Identifier: GPL-2.0 */
/*
 * tarvex_sim: a model of the tarvex hypervisor driver as a kernel module.
 * No hypervisor runs: the requests change the model's state, its sysfs tree
 * and its counters only, exactly as the toolset's user-space model (devsim)
 * does, so that the installed toolset can be run on a real kernel.
 *
 * The driver's state belongs to the module, never to a descriptor: every
 * request on any open descriptor, from any process, acts on the one state
 * below, and closing a descriptor (or the death of its process) changes
 * nothing.
 *
 * Locks, in the order they nest (an outer one may be held while taking an
 * inner one, never the reverse):
 *
 *   tv.lock        mutex, the request lock: orders the requests and guards
 *                  tv's fields and the domain list. Taken killable. A
 *                  request copies its records in before taking it and its
 *                  results out after dropping it, except the 512-byte CPU
 *                  set that create and destroy must hand back before they
 *                  change anything; no copy of caller-sized length is made
 *                  under it. Never taken in ->mmap (which runs under the
 *                  caller's mmap lock, which a user copy may take).
 *   tv_show_lock   spinlock: what sysfs shows (state, CPUs, counters) and
 *                  the links of the domain list; written under both locks,
 *                  read under either.
 *   tv_mem_lock    spinlock: tv.mem, the hypervisor memory's reference, so
 *                  that ->mmap takes a reference without the request lock.
 *   tv_debug_lock  spinlock (debugfs.c): faults, call counts, journal.
 *
 * The user copies of a request (records, the CPU table, a load's image)
 * run with no lock of the module held, in chunks that end early with
 * -EINTR when the caller is being killed.
 */
#ifndef TARVEX_SIM_H
#define TARVEX_SIM_H

#include <linux/bitmap.h>
#include <linux/debugfs.h>
#include <linux/kobject.h>
#include <linux/kref.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/types.h>

#include "tarvex_wire.h"

/* Configuration layouts (little-endian). */
#define TV_SYSTEM_FIXED_SIZE 528
#define TV_DOMAIN_FIXED_SIZE 132
#define TV_ROOT_DESCRIPTOR_OFFSET 396
#define TV_CPU_SET_SIZE_OFFSET 48 /* in a domain descriptor */
#define TV_MAX_CPUS (TARVEX_CPU_SET_SIZE * 8)

/*
 * Little-endian fields at any offset of a record's copy (records carry
 * 64-bit fields at offsets that are not multiples of 8).
 */
static inline u32 tv_le32(const u8 *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24;
}

static inline u64 tv_le64(const u8 *p)
{
	return tv_le32(p) | (u64)tv_le32(p + 4) << 32;
}

/* Domain states, as the get-info request returns them. */
enum tv_state {
	TV_RUNNING = 0,
	TV_RUNNING_LOCKED = 1,
	TV_CREATED = 2,
	TV_SHUT_DOWN = 3,
	TV_FAILED = 4,
};

#define TV_COUNTERS 8 /* the exit counters without their total */

struct tv_region {
	u64 host_start;
	u64 guest_start;
	u64 size;
	u64 flags;
	void *mem; /* the guest's bytes, read back through debugfs */
};

struct tv_domain {
	struct kobject kobj; /* /sys/devices/tarvex/domains/<id>; owns the domain */
	struct list_head node; /* in tv.domains, ordered by id */
	u32 id;
	char name[TARVEX_RECORD_NAME_SIZE + 1]; /* NUL-terminated here */
	/* Read by sysfs under tv_show_lock, written under both locks. */
	int state;
	DECLARE_BITMAP(cpus, TV_MAX_CPUS);
	u64 counters[TV_COUNTERS];
	u32 region_count;
	struct tv_region *regions; /* region_count entries */
	u64 region_bytes; /* their sizes' sum, counted in tv.region_bytes */
	struct dentry *debug_dir; /* guest/<id>/ in debugfs; none for the root */
};

/* The hypervisor memory: freed when the unmap request and every ->mmap
 * that is still installing it have dropped their references. A mapping
 * already in place holds its pages by itself.
 */
struct tv_hvmem {
	struct kref ref;
	u64 size;
	void *mem; /* vmalloc'd with __GFP_ACCOUNT, mappable */
};

/* The whole driver state; under tv.lock unless said otherwise. */
struct tv_driver {
	struct mutex lock;
	struct tv_hvmem *mem; /* written under tv.lock and tv_mem_lock */
	bool enabled;
	bool root_pci_held; /* from PCI-add to PCI-remove or disable */
	bool debug;
	struct list_head domains;
	u32 guests;
	u64 region_bytes; /* of every guest */
};

extern struct tv_driver tv;
extern spinlock_t tv_show_lock;
extern spinlock_t tv_mem_lock;

/* Limits, module parameters (main.c). */
extern unsigned int tv_max_guests;
extern unsigned int tv_max_regions;
extern unsigned long long tv_max_region_bytes;

/* Takes the request lock; -EINTR when the caller is killed meanwhile. */
static inline int tv_lock_requests(void)
{
	return mutex_lock_killable(&tv.lock) ? -EINTR : 0;
}

/* Requests (hypervisor.c, domains.c). Each handler reads its argument
 * records from the caller, takes the request lock, checks everything
 * before it changes anything and returns the request's non-negative result
 * or a negative errno; a refused request leaves the model as it was.
 */
struct tv_request {
	const char *name;
	unsigned int cmd;
	long (*handler)(unsigned long arg);
};
long tv_mem_map(unsigned long arg);
long tv_mem_unmap(unsigned long arg);
long tv_enable(unsigned long arg);
long tv_disable(unsigned long arg);
long tv_pci_add(unsigned long arg);
long tv_pci_remove(unsigned long arg);
long tv_debug_request(unsigned long arg);
long tv_create(unsigned long arg);
long tv_read_cpu_info(unsigned long arg);
long tv_load(unsigned long arg);
long tv_start(unsigned long arg);
long tv_get_info(unsigned long arg);
long tv_destroy(unsigned long arg);

/* The hypervisor memory (hypervisor.c). */
void tv_hvmem_put(struct tv_hvmem *m);
/* A reference to the current memory, or NULL; takes tv_mem_lock. */
struct tv_hvmem *tv_hvmem_get(void);

/* Record helpers (records.c). No lock held. */
int tv_read_user(u64 address, void *dst, size_t len);
/* Copies `len` bytes in chunks; -EINTR when the caller is being killed. */
int tv_copy_in_chunks(void *dst, u64 address, u64 len);
u64 tv_tables_size(const u8 *descriptor);
/* Bit i of byte j is CPU 8j+i; a set bit past the last CPU is -EINVAL. */
int tv_cpus_from_bytes(const u8 *bytes, u64 len, unsigned long *cpus);
/* Reads a CPU table of `size` bytes: its first TARVEX_CPU_SET_SIZE bytes
 * are the set, every later byte must be 0 (-EINVAL).
 */
int tv_read_cpu_table(u64 address, u32 size, unsigned long *cpus);
/* The set as a record's cpu_set field, at `bytes`. */
void tv_cpus_to_bytes(const unsigned long *cpus, u8 *bytes);
/* Writes the set as a record's cpu_set field at `address`; 0 is no field. */
int tv_cpus_to_user(u64 address, const unsigned long *cpus);

/* Domains (domains.c). REQUIRES: tv.lock. */
struct tv_domain *tv_find(u32 id);
/* A new domain, not yet published. Owns `regions`. */
struct tv_domain *tv_domain_new(u32 id, const char *name, const unsigned long *cpus,
				struct tv_region *regions, u32 region_count);
/* Shows the domain in sysfs; on failure the domain is released. */
int tv_domain_publish(struct tv_domain *d);
/* Links a published domain into tv.domains and debugfs. */
void tv_domain_link(struct tv_domain *d);
/* Unlinks, unpublishes and releases the domain. */
void tv_domain_remove(struct tv_domain *d);
/* Advances every running domain's counters; takes tv_show_lock only. */
void tv_advance_counters(void);

/* sysfs (sysfs.c): attribute code only; knows no domain operation. */
int tv_sysfs_init(void);
void tv_sysfs_exit(void);
/* Adds an initialised domain kobject under domains/ as "<id>". */
int tv_sysfs_add(struct kobject *kobj, u32 id);
extern const struct attribute_group *tv_domain_groups[];

/* debugfs (debugfs.c): faults, calls, journal, state, guest images. */
void tv_debugfs_init(void);
void tv_debugfs_exit(void);
void tv_debugfs_add_domain(struct tv_domain *d);
/* Counts a call of `request` and says how it must fail (a positive errno),
 * or 0; *kill is set when the caller must die once the call succeeded.
 */
int tv_fault_check(const char *request, bool *kill);
/* Records a request's result for the journal file; `request` lives as
 * long as the module.
 */
void tv_journal_add(const char *request, long result);

#endif /* TARVEX_SIM_H */
