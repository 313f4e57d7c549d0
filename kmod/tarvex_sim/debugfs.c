// SPDX-License-Identifier: GPL-2.0
/*
 * /sys/kernel/debug/tarvex_sim/:
 *   faults  fault entries in the words of the toolset's user-space model:
 *           "request=ERRNO" (every call fails), "request=ERRNO@n" (only the
 *           n-th call, counted from 1 since the module was loaded),
 *           "request=KILL[@n]" (the call succeeds, then its caller is killed
 *           with SIGKILL before the call returns); "mmap" stands for mapping
 *           the device. Entries are separated by newlines or commas; '#'
 *           starts a comment entry; entries that do not parse are skipped,
 *           so are those past TV_MAX_FAULTS. One write (shorter than
 *           TV_FAULTS_TEXT, else -EFBIG) replaces the whole list; an open
 *           with O_TRUNC clears it; reading shows what was written.
 *   calls   "request count" per line: the calls so far.
 *   journal the requests in the order they were made, one per line:
 *           "request 0" or "request -1 ERRNO" (what the caller saw), the
 *           name "unknown" for a request of no known number; the newest
 *           TV_JOURNAL_MAX are kept, and a first line "# N dropped" says
 *           that older ones were let go. Loading the module empties it.
 *   debug   "on" / "off" after a debug request.
 *   state   the whole model in the user-space model's own state words, so
 *           that a test compares the two drivers line for line: "mapped",
 *           "enabled", "root_pci", "debug", "calls <request> <n>" per
 *           request called, then per domain (by id) "domain <id> <state>
 *           <name in hex, or -> <cpu list, or ->", its "region" lines and
 *           its "counters" line.
 *   guest/<id>/<guest start, 16 hex digits>.img  one read-only file per
 *           memory region of a guest, of the region's size: the bytes
 *           loaded into it.
 */
#include <linux/ctype.h>
#include <linux/fs.h>
#include <linux/kstrtox.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "tarvex_sim.h"

#define TV_MAX_FAULTS 32
#define TV_FAULTS_TEXT 4096
#define TV_MAX_NAME 48
#define TV_MAX_COUNTED 16
#define TV_JOURNAL_MAX 4096
struct tv_fault {
	char request[TV_MAX_NAME];
	int error; /* 0 for KILL */
	bool kill;
	u64 nth; /* 0: every call */
};

struct tv_call_count {
	char request[TV_MAX_NAME];
	u64 calls;
};

/* A written fault list: its entries and the text they came from. */
struct tv_fault_list {
	int count;
	struct tv_fault faults[TV_MAX_FAULTS];
	char text[];
};

static struct dentry *tv_debug_root;
static struct dentry *tv_guest_root;
/* Under tv_debug_lock: the requests of ->mmap check their faults too, and
 * ->mmap must not take the request lock.
 */
static DEFINE_SPINLOCK(tv_debug_lock);
static struct tv_fault_list *tv_faults;
static struct tv_call_count tv_calls[TV_MAX_COUNTED];
/* A ring: the request names are the request table's own strings. */
static struct tv_journal_entry {
	const char *request;
	long result;
} tv_journal[TV_JOURNAL_MAX];
static u64 tv_journal_count;

/* The errno names a fault may use: the classic ones and the few a driver
 * is likely to return.
 */
static const struct {
	const char *name;
	int error;
} tv_errno_names[] = {
	{ "EPERM", EPERM },
	{ "ENOENT", ENOENT },
	{ "ESRCH", ESRCH },
	{ "EINTR", EINTR },
	{ "EIO", EIO },
	{ "ENXIO", ENXIO },
	{ "E2BIG", E2BIG },
	{ "ENOEXEC", ENOEXEC },
	{ "EBADF", EBADF },
	{ "ECHILD", ECHILD },
	{ "EAGAIN", EAGAIN },
	{ "ENOMEM", ENOMEM },
	{ "EACCES", EACCES },
	{ "EFAULT", EFAULT },
	{ "ENOTBLK", ENOTBLK },
	{ "EBUSY", EBUSY },
	{ "EEXIST", EEXIST },
	{ "EXDEV", EXDEV },
	{ "ENODEV", ENODEV },
	{ "ENOTDIR", ENOTDIR },
	{ "EISDIR", EISDIR },
	{ "EINVAL", EINVAL },
	{ "ENFILE", ENFILE },
	{ "EMFILE", EMFILE },
	{ "ENOTTY", ENOTTY },
	{ "ETXTBSY", ETXTBSY },
	{ "EFBIG", EFBIG },
	{ "ENOSPC", ENOSPC },
	{ "ESPIPE", ESPIPE },
	{ "EROFS", EROFS },
	{ "EMLINK", EMLINK },
	{ "EPIPE", EPIPE },
	{ "EDOM", EDOM },
	{ "ERANGE", ERANGE },
	{ "EDEADLK", EDEADLK },
	{ "ENAMETOOLONG", ENAMETOOLONG },
	{ "ENOLCK", ENOLCK },
	{ "ENODATA", ENODATA },
	{ "ETIME", ETIME },
	{ "EPROTO", EPROTO },
	{ "EOVERFLOW", EOVERFLOW },
	{ "EOPNOTSUPP", EOPNOTSUPP },
	{ "ECONNRESET", ECONNRESET },
	{ "ENOTCONN", ENOTCONN },
	{ "ETIMEDOUT", ETIMEDOUT },
	{ "ECONNREFUSED", ECONNREFUSED },
	{ "EALREADY", EALREADY },
	{ "EINPROGRESS", EINPROGRESS },
	{ "EREMOTEIO", EREMOTEIO },
	{ "ECANCELED", ECANCELED },
};

static int tv_errno_from_name(const char *name)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(tv_errno_names); i++)
		if (!strcmp(tv_errno_names[i].name, name))
			return tv_errno_names[i].error;
	return 0;
}

static char *tv_trim(char *s)
{
	char *end;

	while (*s == ' ' || *s == '\t' || *s == '\r')
		s++;
	end = s + strlen(s);
	while (end > s && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
		*--end = '\0';
	return s;
}

static bool tv_parse_entry(char *entry, struct tv_fault *fault)
{
	char *eq = strchr(entry, '='), *error, *at;

	if (!eq)
		return false;
	*eq = '\0';
	error = tv_trim(eq + 1);
	entry = tv_trim(entry);
	if (!*entry || strlen(entry) >= TV_MAX_NAME)
		return false;
	strscpy(fault->request, entry, TV_MAX_NAME);
	fault->nth = 0;
	at = strchr(error, '@');
	if (at) {
		*at = '\0';
		if (kstrtou64(at + 1, 10, &fault->nth) || fault->nth == 0)
			return false;
	}
	fault->kill = !strcmp(error, "KILL");
	fault->error = fault->kill ? 0 : tv_errno_from_name(error);
	return fault->kill || fault->error;
}

/* Fills `list` with the entries of `text` (modified). */
static void tv_parse_faults(char *text, struct tv_fault_list *list)
{
	char *entry;

	list->count = 0;
	while ((entry = strsep(&text, ",\n")) != NULL) {
		entry = tv_trim(entry);
		if (!*entry || *entry == '#' || list->count == TV_MAX_FAULTS)
			continue;
		if (tv_parse_entry(entry, &list->faults[list->count]))
			list->count++;
	}
}

/* Installs `list` (or none) and frees the list it replaces. */
static void tv_replace_faults(struct tv_fault_list *list)
{
	struct tv_fault_list *old;

	spin_lock(&tv_debug_lock);
	old = tv_faults;
	tv_faults = list;
	spin_unlock(&tv_debug_lock);
	kfree(old);
}

static u64 tv_count_call(const char *request)
{
	int i;

	for (i = 0; i < TV_MAX_COUNTED; i++) {
		if (!tv_calls[i].request[0])
			strscpy(tv_calls[i].request, request, TV_MAX_NAME);
		if (!strcmp(tv_calls[i].request, request))
			return ++tv_calls[i].calls;
	}
	return 0;
}

int tv_fault_check(const char *request, bool *kill)
{
	u64 call;
	int i, error = 0;

	*kill = false;
	spin_lock(&tv_debug_lock);
	call = tv_count_call(request);
	for (i = 0; tv_faults && i < tv_faults->count; i++) {
		const struct tv_fault *f = &tv_faults->faults[i];

		if (strcmp(f->request, request) || (f->nth && f->nth != call))
			continue;
		if (f->kill)
			*kill = true;
		else if (!error)
			error = f->error;
	}
	spin_unlock(&tv_debug_lock);
	if (error)
		*kill = false;
	return error;
}

void tv_journal_add(const char *request, long result)
{
	struct tv_journal_entry *e;

	spin_lock(&tv_debug_lock);
	e = &tv_journal[tv_journal_count % TV_JOURNAL_MAX];
	e->request = request;
	e->result = result;
	tv_journal_count++;
	spin_unlock(&tv_debug_lock);
}

static const char *tv_errno_name(int error)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(tv_errno_names); i++)
		if (tv_errno_names[i].error == error)
			return tv_errno_names[i].name;
	return NULL;
}

static int tv_journal_show(struct seq_file *m, void *unused)
{
	u64 first, i;

	spin_lock(&tv_debug_lock);
	first = tv_journal_count > TV_JOURNAL_MAX ? tv_journal_count - TV_JOURNAL_MAX : 0;
	if (first)
		seq_printf(m, "# %llu dropped\n", first);
	for (i = first; i < tv_journal_count; i++) {
		const struct tv_journal_entry *e = &tv_journal[i % TV_JOURNAL_MAX];
		const char *name;

		if (e->result >= 0) {
			seq_printf(m, "%s %ld\n", e->request, e->result);
			continue;
		}
		name = tv_errno_name((int)-e->result);
		if (name)
			seq_printf(m, "%s -1 %s\n", e->request, name);
		else
			seq_printf(m, "%s -1 %ld\n", e->request, -e->result);
	}
	spin_unlock(&tv_debug_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(tv_journal);

static int tv_faults_show(struct seq_file *m, void *unused)
{
	spin_lock(&tv_debug_lock);
	if (tv_faults)
		seq_puts(m, tv_faults->text);
	spin_unlock(&tv_debug_lock);
	return 0;
}

static int tv_faults_open(struct inode *inode, struct file *file)
{
	if ((file->f_mode & FMODE_WRITE) && (file->f_flags & O_TRUNC))
		tv_replace_faults(NULL);
	return single_open(file, tv_faults_show, NULL);
}

static ssize_t tv_faults_write(struct file *file, const char __user *ubuf, size_t len,
			       loff_t *pos)
{
	struct tv_fault_list *list;
	char *work;

	if (len >= TV_FAULTS_TEXT)
		return -EFBIG;
	work = memdup_user_nul(ubuf, len);
	if (IS_ERR(work))
		return PTR_ERR(work);
	list = kzalloc(struct_size(list, text, len + 1), GFP_KERNEL_ACCOUNT);
	if (!list) {
		kfree(work);
		return -ENOMEM;
	}
	memcpy(list->text, work, len + 1);
	tv_parse_faults(work, list);
	kfree(work);
	tv_replace_faults(list);
	return len;
}

static const struct file_operations tv_faults_fops = {
	.owner = THIS_MODULE,
	.open = tv_faults_open,
	.read = seq_read,
	.write = tv_faults_write,
	.llseek = seq_lseek,
	.release = single_release,
};

static int tv_calls_show(struct seq_file *m, void *unused)
{
	int i;

	spin_lock(&tv_debug_lock);
	for (i = 0; i < TV_MAX_COUNTED && tv_calls[i].request[0]; i++)
		seq_printf(m, "%s %llu\n", tv_calls[i].request, tv_calls[i].calls);
	spin_unlock(&tv_debug_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(tv_calls);

static int tv_debug_show(struct seq_file *m, void *unused)
{
	if (tv_lock_requests())
		return -EINTR;
	seq_puts(m, tv.debug ? "on\n" : "off\n");
	mutex_unlock(&tv.lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(tv_debug);

static int tv_state_show(struct seq_file *m, void *unused)
{
	const struct tv_domain *d;
	int i;
	u32 r;

	if (tv_lock_requests())
		return -EINTR;
	seq_printf(m, "mapped %d %llu\nenabled %d\nroot_pci %d\ndebug %d\n", !!tv.mem,
		   tv.mem ? tv.mem->size : 0, tv.enabled, tv.root_pci_held, tv.debug);
	spin_lock(&tv_debug_lock);
	for (i = 0; i < TV_MAX_COUNTED && tv_calls[i].request[0]; i++)
		seq_printf(m, "calls %s %llu\n", tv_calls[i].request, tv_calls[i].calls);
	spin_unlock(&tv_debug_lock);
	list_for_each_entry(d, &tv.domains, node) {
		seq_printf(m, "domain %u %d ", d->id, d->state);
		if (d->name[0])
			seq_printf(m, "%*phN", (int)strlen(d->name), d->name);
		else
			seq_puts(m, "-");
		if (bitmap_empty(d->cpus, TV_MAX_CPUS))
			seq_puts(m, " -\n");
		else
			seq_printf(m, " %*pbl\n", TV_MAX_CPUS, d->cpus);
		for (r = 0; r < d->region_count; r++)
			seq_printf(m, "region %u %llu %llu %llu %llu\n", d->id,
				   d->regions[r].host_start, d->regions[r].guest_start,
				   d->regions[r].size, d->regions[r].flags);
		seq_printf(m, "counters %u", d->id);
		for (i = 0; i < TV_COUNTERS; i++)
			seq_printf(m, " %llu", d->counters[i]);
		seq_puts(m, "\n");
	}
	mutex_unlock(&tv.lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(tv_state);

/* A guest image reads like a file of the region's size. The region lives
 * until its directory is removed, which waits for readers to leave.
 */
static ssize_t tv_image_read(struct file *file, char __user *buf, size_t len, loff_t *pos)
{
	struct tv_region *r = file->private_data;

	return simple_read_from_buffer(buf, len, pos, r->mem, r->size);
}

static const struct file_operations tv_image_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = tv_image_read,
	.llseek = default_llseek,
};

void tv_debugfs_add_domain(struct tv_domain *d)
{
	char name[32];
	u32 i;

	if (d->id == 0)
		return;
	snprintf(name, sizeof(name), "%u", d->id);
	d->debug_dir = debugfs_create_dir(name, tv_guest_root);
	for (i = 0; i < d->region_count; i++) {
		struct tv_region *r = &d->regions[i];

		snprintf(name, sizeof(name), "%016llx.img", r->guest_start);
		debugfs_create_file_size(name, 0400, d->debug_dir, r, &tv_image_fops, r->size);
	}
}

void tv_debugfs_init(void)
{
	tv_debug_root = debugfs_create_dir("tarvex_sim", NULL);
	debugfs_create_file("faults", 0600, tv_debug_root, NULL, &tv_faults_fops);
	debugfs_create_file("calls", 0400, tv_debug_root, NULL, &tv_calls_fops);
	debugfs_create_file("journal", 0400, tv_debug_root, NULL, &tv_journal_fops);
	debugfs_create_file("state", 0400, tv_debug_root, NULL, &tv_state_fops);
	debugfs_create_file("debug", 0400, tv_debug_root, NULL, &tv_debug_fops);
	tv_guest_root = debugfs_create_dir("guest", tv_debug_root);
}

void tv_debugfs_exit(void)
{
	debugfs_remove_recursive(tv_debug_root);
	tv_replace_faults(NULL);
}
