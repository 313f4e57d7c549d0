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

struct tv_driver tv = {
	.lock = __MUTEX_INITIALIZER(tv.lock),
	.domains = LIST_HEAD_INIT(tv.domains),
};

/* Bounds of what the requests may make the module allocate. The defaults
 * leave room for every test of the tree (a few guests with regions of a
 * few MiB) on a board of 1 GiB.
 */
unsigned int tv_max_guests = 64;
module_param_named(max_guests, tv_max_guests, uint, 0444);
MODULE_PARM_DESC(max_guests, "Most guest domains at once; a create past it is ENOMEM (default 64)");

unsigned int tv_max_regions = 256;
module_param_named(max_regions, tv_max_regions, uint, 0444);
MODULE_PARM_DESC(max_regions, "Most memory regions of one guest; more is EINVAL (default 256)");

unsigned long long tv_max_region_bytes = 1ull << 30;
module_param_named(max_region_bytes, tv_max_region_bytes, ullong, 0444);
MODULE_PARM_DESC(max_region_bytes,
		 "Most bytes of guest memory, all guests together; more is ENOMEM (default 1 GiB)");

static const struct tv_request tv_requests[] = {
	{ "tarvex_enable_ioctl", TARVEX_REQ_ENABLE, tv_enable },
	{ "tarvex_disable_ioctl", TARVEX_REQ_DISABLE, tv_disable },
	{ "tarvex_mem_map_ioctl", TARVEX_REQ_MEM_MAP, tv_mem_map },
	{ "tarvex_mem_unmap_ioctl", TARVEX_REQ_MEM_UNMAP, tv_mem_unmap },
	{ "tarvex_domain_create_info_ioctl", TARVEX_REQ_CREATE, tv_create },
	{ "tarvex_domain_load_info_ioctl", TARVEX_REQ_LOAD, tv_load },
	{ "tarvex_domain_start_info_ioctl", TARVEX_REQ_START, tv_start },
	{ "tarvex_domain_destroy_info_ioctl", TARVEX_REQ_DESTROY, tv_destroy },
	{ "tarvex_domain_read_cpu_info_ioctl", TARVEX_REQ_READ_CPU_INFO, tv_read_cpu_info },
	{ "tarvex_pci_add_ioctl", TARVEX_REQ_PCI_ADD, tv_pci_add },
	{ "tarvex_pci_remove_ioctl", TARVEX_REQ_PCI_REMOVE, tv_pci_remove },
	{ "tarvex_domain_get_info_ioctl", TARVEX_REQ_GET_INFO, tv_get_info },
	{ "tarvex_debug_ioctl", TARVEX_REQ_DEBUG, tv_debug_request },
};

/* The entry whose type letter and number match; a known number with other
 * direction or size bits is a malformed request, not an unknown one.
 */
static const struct tv_request *tv_find_request(unsigned int cmd)
{
	size_t i;

	for (i = 0; i < ARRAY_SIZE(tv_requests); i++)
		if ((cmd & TARVEX_REQ_TYPE_NR_MASK) == (tv_requests[i].cmd & TARVEX_REQ_TYPE_NR_MASK))
			return &tv_requests[i];
	return NULL;
}

static long tv_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	const struct tv_request *req = tv_find_request(cmd);
	bool kill = false;
	long result;
	int error;

	if (!req || cmd != req->cmd) {
		result = req ? -EINVAL : -ENOTTY;
		tv_journal_add(req ? req->name : "unknown", result);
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
	pr_debug("%s: %ld\n", req->name, result);
	/* The driver's work is done; the caller dies before it learns the
	 * result, as a daemon killed at that moment would.
	 */
	if (kill && result >= 0)
		send_sig(SIGKILL, current, 0);
	return result;
}

/*
 * The hypervisor memory exists from the memory-map request to the unmap
 * request; any process may map it meanwhile (offset 0, at most its size
 * rounded up to whole pages; shared only: a private copy-on-write mapping
 * would show its caller its own copies, never the memory). A mapping holds
 * a reference to the memory: the unmap request drops the driver's, and a
 * mapping still in place keeps the pages until it goes. Pages are handed
 * out as they are touched. ->mmap runs under the caller's mmap lock, which
 * a request's user copy may take while it holds the request lock: it takes
 * only tv_mem_lock.
 */
static void tv_vm_open(struct vm_area_struct *vma)
{
	struct tv_hvmem *m = vma->vm_private_data;

	kref_get(&m->ref);
}

static void tv_vm_close(struct vm_area_struct *vma)
{
	tv_hvmem_put(vma->vm_private_data);
}

static vm_fault_t tv_vm_fault(struct vm_fault *vmf)
{
	struct tv_hvmem *m = vmf->vma->vm_private_data;
	struct page *page;

	if (vmf->pgoff >= PAGE_ALIGN(m->size) >> PAGE_SHIFT)
		return VM_FAULT_SIGBUS;
	page = vmalloc_to_page((u8 *)m->mem + (vmf->pgoff << PAGE_SHIFT));
	get_page(page);
	vmf->page = page;
	return 0;
}

static const struct vm_operations_struct tv_vm_ops = {
	.open = tv_vm_open,
	.close = tv_vm_close,
	.fault = tv_vm_fault,
};

static int tv_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long len = vma->vm_end - vma->vm_start;
	struct tv_hvmem *m;
	bool kill;
	int error = -tv_fault_check("mmap", &kill);

	if (error)
		return error;
	/* VM_SHARED is cleared for a shared mapping of a read-only open. */
	if (!(vma->vm_flags & VM_MAYSHARE))
		return -EINVAL;
	m = tv_hvmem_get();
	if (!m)
		return -EINVAL;
	if (vma->vm_pgoff != 0 || len > PAGE_ALIGN(m->size)) {
		tv_hvmem_put(m);
		return -EINVAL;
	}
	vma->vm_private_data = m; /* the reference taken above */
	vma->vm_ops = &tv_vm_ops;
	return 0;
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

/* At unload: no descriptor is open and no mapping is left. */
static void tv_release_all(void)
{
	struct tv_domain *d, *next;

	mutex_lock(&tv.lock);
	list_for_each_entry_safe(d, next, &tv.domains, node)
		tv_domain_remove(d);
	if (tv.mem)
		tv_hvmem_put(tv.mem);
	tv.mem = NULL;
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
