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
 * nothing. One mutex (tv_lock) orders the requests; sysfs readers take
 * tv_show_lock only, so that a request may remove a domain's directory
 * while holding tv_lock.
 */
#ifndef TARVEX_SIM_H
#define TARVEX_SIM_H

#include <linux/bitmap.h>
#include <linux/debugfs.h>
#include <linux/kobject.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/types.h>

/* Records and layouts of the request arguments (little-endian). */
#define TV_SYSTEM_FIXED_SIZE 528
#define TV_DOMAIN_FIXED_SIZE 132
#define TV_ROOT_DESCRIPTOR_OFFSET 396
#define TV_DOMAIN_RECORD_SIZE 576
#define TV_REGION_ENTRY_SIZE 32
#define TV_CPU_SET_BYTES 512
#define TV_MAX_CPUS (TV_CPU_SET_BYTES * 8)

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
	char name[33]; /* up to 32 bytes, NUL-terminated here */
	/* Read by sysfs under tv_show_lock, written under both locks. */
	int state;
	DECLARE_BITMAP(cpus, TV_MAX_CPUS);
	u64 counters[TV_COUNTERS];
	u32 region_count;
	struct tv_region *regions; /* region_count entries */
	struct dentry *debug_dir; /* guest/<id>/ in debugfs; none for the root */
};

/* The whole driver state. */
struct tv_driver {
	struct mutex lock;
	bool mapped;
	u64 mem_size;
	void *mem; /* vmalloc_user: the hypervisor memory the daemon maps */
	bool enabled;
	bool root_pci_held; /* from PCI-add to PCI-remove or disable */
	bool debug;
	struct list_head domains;
};

extern struct tv_driver tv;
extern spinlock_t tv_show_lock;

/* Requests (requests.c). Each handler reads its argument record from the
 * caller, checks everything before it changes anything, and returns the
 * request's non-negative result or a negative errno. REQUIRES: tv.lock. */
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

/* Record helpers (records.c). */
int tv_read_user(u64 address, void *dst, size_t len);
u64 tv_tables_size(const u8 *descriptor);
/* Bit i of byte j is CPU 8j+i; a set bit past CPU 4095 is -EINVAL. */
int tv_cpus_from_bytes(const u8 *bytes, u64 len, unsigned long *cpus);
int tv_cpus_to_user(u64 address, const unsigned long *cpus);

/* Domains (domains.c). REQUIRES: tv.lock. */
struct tv_domain *tv_find(u32 id);
struct tv_domain *tv_guest(u32 id); /* a domain other than the root */
/* A new domain, not yet published. Owns `regions`. */
struct tv_domain *tv_domain_new(u32 id, const char *name, size_t name_len,
				const unsigned long *cpus, struct tv_region *regions,
				u32 region_count);
/* Publishes the domain in sysfs and debugfs and links it into tv.domains;
 * on failure the domain is released. */
int tv_domain_add(struct tv_domain *d);
/* Unlinks, unpublishes and releases the domain. */
void tv_domain_remove(struct tv_domain *d);
void tv_domain_set_state(struct tv_domain *d, int state);
/* The domain kobject's release: frees its regions and itself. */
void tv_domain_release(struct kobject *kobj);
void tv_advance_counters(void);
const char *tv_state_text(int state);

/* sysfs (sysfs.c). */
int tv_sysfs_init(void);
void tv_sysfs_exit(void);
int tv_sysfs_add(struct tv_domain *d);
extern const struct kobj_type tv_domain_ktype;

/* debugfs (debugfs.c): faults, calls, debug, guest images. */
void tv_debugfs_init(void);
void tv_debugfs_exit(void);
void tv_debugfs_add_domain(struct tv_domain *d);
/* Counts a call of `request` and says how it must fail (a positive errno),
 * or 0; *kill is set when the caller must die once the call succeeded.
 * REQUIRES: tv.lock. */
int tv_fault_check(const char *request, bool *kill);
/* Records a request's result for the journal file. REQUIRES: tv.lock held;
 * `request` lives as long as the module. */
void tv_journal_add(const char *request, long result);

#endif /* TARVEX_SIM_H */
