/*
 * requests_probe: issues driver requests that the toolset never sends in a
 * normal run (malformed numbers, bad addresses, requests in the wrong
 * state) on /dev/tarvex and prints one line per case: its name, the
 * request's return value and the errno name. The board runs it on devsim
 * (whose output is the expected transcript) and on the tarvex_sim module,
 * so both models must refuse alike. It leaves the driver as it found it:
 * hypervisor memory unmapped, nothing enabled.
 *
 * The records are laid out here from the documented byte offsets, not from
 * the daemon's headers.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

static int fd;

static void show(const char *name, long ret, int error)
{
	const char *errname = ret < 0 ? strerrorname_np(error) : "-";

	printf("%s: %ld %s\n", name, ret, errname ? errname : "?");
}

static void req(const char *name, unsigned long cmd, const void *arg)
{
	long ret = ioctl(fd, cmd, arg);

	show(name, ret, errno);
}

static void map(const char *name, size_t len, off_t offset)
{
	void *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);

	show(name, p == MAP_FAILED ? -1 : 0, errno);
	if (p != MAP_FAILED)
		munmap(p, len);
}

static void put64(uint8_t *at, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		at[i] = (uint8_t)(v >> (8 * i));
}

int main(void)
{
	uint8_t system_fixed[528] = { 0 }, id_info[8] = { 0 }, create[32] = { 0 };
	uint8_t enable[16] = { 0 };
	uint32_t value;
	/* The kernel's page (4, 16 or 64 KiB): offsets and ends of mappings. */
	size_t page = (size_t)sysconf(_SC_PAGESIZE);

	fd = open("/dev/tarvex", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		perror("open /dev/tarvex");
		return 1;
	}
	req("unknown request number", 0x6B20, NULL);
	req("get info with its size bits wrong", 0x40046B11, id_info);
	req("get info, null argument", 0x40086B11, NULL);
	req("get info of domain 0, nothing enabled", 0x40086B11, id_info);
	map("mmap before the memory-map request", page, 0);
	req("memory unmap, nothing mapped", 0x00006B03, NULL);
	memcpy(system_fixed, "JHSYST", 6);
	req("memory map of size 0", 0x40086B02, system_fixed);
	put64(system_fixed + 28, 512ull << 20);
	req("memory map of 512 MiB", 0x40086B02, system_fixed);
	put64(system_fixed + 28, (1 << 20) + 100);
	req("memory map of 1 MiB and 100 bytes", 0x40086B02, system_fixed);
	req("memory map again", 0x40086B02, system_fixed);
	map("mmap of 1 MiB", 1 << 20, 0);
	map("mmap to the end of the memory's last page", (1 << 20) + page, 0);
	map("mmap one byte past the memory's last page", (1 << 20) + page + 1, 0);
	map("mmap of 2 MiB", 2 << 20, 0);
	map("mmap at offset one page", page, page);
	put64(enable, (uint64_t)(uintptr_t)system_fixed);
	put64(enable + 8, 0);
	req("enable with no firmware in the memory", 0x40106B00, enable);
	req("disable, nothing enabled", 0x00006B01, NULL);
	req("PCI remove, null argument", 0x40086B0A, NULL);
	put64(create + 8, (uint64_t)(uintptr_t)system_fixed);
	create[16] = 132;
	req("create, nothing enabled", 0x40206B04, create);
	req("start of domain 0, nothing enabled", 0x40086B06, id_info);
	value = 2;
	req("debug 2", 0x40046B12, &value);
	value = 0;
	req("debug 0", 0x40046B12, &value);
	req("memory unmap", 0x00006B03, NULL);
	req("memory unmap again", 0x00006B03, NULL);
	close(fd);
	return 0;
}
