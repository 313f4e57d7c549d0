// SPDX-License-Identifier: GPL-2.0
/*
 * The device node /dev/tarvex: the request table, one request start to end
 * (count it, apply an injected fault or the handler, advance the running
 * domains' counters) and the mapping of the hypervisor memory.
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/sched/signal.h>
#include <linux/vmalloc.h>

#include "tarvex_sim.h"

#define TV_TYPE_NR_MASK 0xFFFFu

struct tv_driver tv = {
	.lock = __MUTEX_INITIALIZER(tv.lock),
	.domains = LIST_HEAD_INIT(tv.domains),
};

static const struct tv_request tv_requests[] = {
	{ "tarvex_enable_ioctl", 0x40106B00, tv_enable },
	{ "tarvex_disable_ioctl", 0x00006B01, tv_disable },
	{ "tarvex_mem_map_ioctl", 0x40086B02, tv_mem_map },
	{ "tarvex_mem_unmap_ioctl", 0x00006B03, tv_mem_unmap },
	{ "tarvex_domain_create_info_ioctl", 0x40206B04, tv_create },
	{ "tarvex_domain_load_info_ioctl", 0x40106B05, tv_load },
	{ "tarvex_domain_start_info_ioctl", 0x40086B06, tv_start },
	{ "tarvex_domain_destroy_info_ioctl", 0x40106B07, tv_destroy },
	{ "tarvex_domain_read_cpu_info_ioctl", 0x80086B08, tv_read_cpu_info },
	{ "tarvex_pci_add_ioctl", 0x40106B09, tv_pci_add },
	{ "tarvex_pci_remove_ioctl", 0x40086B0A, tv_pci_remove },
	{ "tarvex_domain_get_info_ioctl", 0x40086B11, tv_get_info },
	{ "tarvex_debug_ioctl", 0x40046B12, tv_debug_request },
};

/* The entry whose type letter and number match; a known number with other
 * direction or size bits is a malformed request, not an unknown one. */
static const struct tv_request *tv_find_request(unsigned int cmd)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(tv_requests); i++)
		if ((cmd & TV_TYPE_NR_MASK) == (tv_requests[i].cmd & TV_TYPE_NR_MASK))
			return &tv_requests[i];
	return NULL;
}

static long tv_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	const struct tv_request *req = tv_find_request(cmd);
	bool kill = false;
	long result;
	int error;

	mutex_lock(&tv.lock);
	if (!req || cmd != req->cmd) {
		result = req ? -EINVAL : -ENOTTY;
		tv_journal_add(req ? req->name : "unknown", result);
		mutex_unlock(&tv.lock);
		return result;
	}
	error = tv_fault_check(req->name, &kill);
	if (error) {
		result = -error;
	} else {
		result = req->handler(arg);
		if (result >= 0)
			tv_advance_counters();
	}
	tv_journal_add(req->name, result);
	mutex_unlock(&tv.lock);
	pr_debug("%s: %ld\n", req->name, result);
	/* The driver's work is done; the caller dies before it learns the
	 * result, as a daemon killed at that moment would. */
	if (kill && result >= 0)
		send_sig(SIGKILL, current, 0);
	return result;
}

/*
 * The hypervisor memory exists from the memory-map request to the unmap
 * request; any process may map it meanwhile (offset 0, at most its size,
 * rounded up to whole pages). A mapping holds its pages: the unmap request
 * frees the memory, and a mapping still in place keeps its pages until it
 * goes.
 */
static int tv_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long len = vma->vm_end - vma->vm_start;
	bool kill;
	int error;

	mutex_lock(&tv.lock);
	error = tv_fault_check("mmap", &kill);
	if (!error && (!tv.mapped || vma->vm_pgoff != 0 || len > PAGE_ALIGN(tv.mem_size)))
		error = EINVAL;
	if (!error)
		error = -remap_vmalloc_range(vma, tv.mem, 0);
	mutex_unlock(&tv.lock);
	return -error;
}

static const struct file_operations tv_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = tv_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.mmap = tv_mmap,
	.llseek = noop_llseek,
};

static struct miscdevice tv_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "tarvex",
	.fops = &tv_fops,
	.mode = 0600,
};

static void tv_release_all(void)
{
	struct tv_domain *d, *next;

	mutex_lock(&tv.lock);
	list_for_each_entry_safe(d, next, &tv.domains, node)
		tv_domain_remove(d);
	vfree(tv.mem);
	tv.mem = NULL;
	tv.mapped = false;
	mutex_unlock(&tv.lock);
}

static int __init tv_init(void)
{
	int error = tv_sysfs_init();

	if (error)
		return error;
	tv_debugfs_init();
	error = misc_register(&tv_misc);
	if (error) {
		tv_debugfs_exit();
		tv_sysfs_exit();
	}
	return error;
}

static void __exit tv_exit(void)
{
	misc_deregister(&tv_misc);
	tv_release_all();
	tv_debugfs_exit();
	tv_sysfs_exit();
}

module_init(tv_init);
module_exit(tv_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Model of the tarvex hypervisor driver (no hypervisor)");
