/*
 * enable_race: the enable request against a caller that rewrites its
 * configuration while the driver reads it. A second thread flips the root's
 * CPU-table length between the true one and a longer one, in the caller's
 * configuration and in the copy placed in hypervisor memory alike (so that
 * the placement check passes with either). A driver that takes the
 * configuration's size from one read and the table length from another
 * reads past its copy; one that takes both from one read enables with the
 * one CPU both lengths name (the longer table is zero past its first byte),
 * or refuses with EINVAL. Prints one line; exits 1 on anything else. The
 * board checks the kernel log afterwards. Leaves the driver as it found it.
 *
 * enable_race --beyond: instead, one enable whose root names the first CPU
 * the machine cannot have (sysconf's configured count); it must be refused
 * with EINVAL (the kernel module's rule; devsim takes it).
 *
 * The records are laid out here from the documented byte offsets.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#define ENABLE 0x40106B00ul
#define DISABLE 0x00006B01ul
#define MEM_MAP 0x40086B02ul
#define MEM_UNMAP 0x00006B03ul
#define READ_CPU_INFO 0x80086B08ul

#define MEM_SIZE (1u << 20)
#define FIXED 528
#define CPU_SET_SIZE_AT (396 + 48)
#define LONGER 4000u
#define BASE 0x10000u
#define PER_CPU 0x1000u
#define ROUNDS 3000

static int fd;
static uint8_t config[FIXED + LONGER];
static uint8_t *placed;
static atomic_int stop;

static void put32(uint8_t *at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		at[i] = (uint8_t)(v >> (8 * i));
}

static void put64(uint8_t *at, uint64_t v)
{
	for (int i = 0; i < 8; i++)
		at[i] = (uint8_t)(v >> (8 * i));
}

static void *flip(void *unused)
{
	_Atomic uint32_t *caller = (_Atomic uint32_t *)(config + CPU_SET_SIZE_AT);
	_Atomic uint32_t *copy = (_Atomic uint32_t *)(placed + CPU_SET_SIZE_AT);

	(void)unused;
	for (uint32_t i = 0; !atomic_load_explicit(&stop, memory_order_relaxed); i++) {
		uint32_t length = (i & 1) ? LONGER : 1;

		atomic_store_explicit(caller, length, memory_order_relaxed);
		atomic_store_explicit(copy, length, memory_order_relaxed);
	}
	return NULL;
}

static int fail(const char *what, int round)
{
	printf("enable_race: round %d: %s (%s)\n", round, what, strerrorname_np(errno) ?: "?");
	return 1;
}

/* 0 when the root holds CPU 0 and nothing else. */
static int root_is_cpu0(void)
{
	static uint8_t cpus[512];
	uint64_t slot = (uint64_t)(uintptr_t)cpus;

	if (ioctl(fd, READ_CPU_INFO, &slot) != 0)
		return -1;
	for (int i = 1; i < 512; i++)
		if (cpus[i])
			return -1;
	return cpus[0] == 1 ? 0 : -1;
}

static int race(uint8_t *enable)
{
	int enabled = 0, refused = 0;
	pthread_t flipper;

	if (pthread_create(&flipper, NULL, flip, NULL))
		return fail("pthread_create", 0);
	for (int round = 0; round < ROUNDS; round++) {
		if (ioctl(fd, ENABLE, enable) != 0) {
			if (errno != EINVAL) {
				atomic_store(&stop, 1);
				pthread_join(flipper, NULL);
				return fail("enable refused other than with EINVAL", round);
			}
			refused++;
			continue;
		}
		enabled++;
		if (root_is_cpu0() || ioctl(fd, DISABLE, NULL)) {
			atomic_store(&stop, 1);
			pthread_join(flipper, NULL);
			return fail("the root's CPUs are named by no one read", round);
		}
	}
	atomic_store(&stop, 1);
	pthread_join(flipper, NULL);
	printf("enable_race: %d rounds, %d enabled, %d refused\n", ROUNDS, enabled, refused);
	return 0;
}

/* One enable naming CPU `cpus` (one past the machine's) besides CPU 0. */
static int beyond(uint8_t *enable, uint32_t cpus)
{
	uint32_t length = cpus / 8 + 1;

	if (length > LONGER)
		return fail("more CPUs than the table holds", 0);
	config[FIXED + cpus / 8] |= (uint8_t)(1u << (cpus % 8));
	put32(config + CPU_SET_SIZE_AT, length);
	memcpy(placed, config, sizeof(config));
	if (ioctl(fd, ENABLE, enable) == 0) {
		ioctl(fd, DISABLE, NULL);
		errno = 0;
		return fail("a root naming a CPU the machine cannot have was enabled", 0);
	}
	if (errno != EINVAL)
		return fail("refused other than with EINVAL", 0);
	printf("enable_race: a root naming CPU %u (the machine has %u) is refused (EINVAL)\n", cpus, cpus);
	return 0;
}

int main(int argc, char **argv)
{
	static uint8_t root[576];
	uint8_t enable[16];
	uint32_t cpus = (uint32_t)sysconf(_SC_NPROCESSORS_ONLN);
	uint64_t at = BASE + (uint64_t)PER_CPU * cpus;
	int status;

	fd = open("/dev/tarvex", O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		perror("open /dev/tarvex");
		return 1;
	}
	memcpy(config, "JHSYST", 6);
	put64(config + 28, MEM_SIZE);
	put32(config + CPU_SET_SIZE_AT, 1);
	config[FIXED] = 1; /* CPU 0; the longer table is zero after it */
	memcpy(root + 8, "root", 4);
	if (ioctl(fd, MEM_MAP, config) != 0)
		return fail("memory map", 0);
	placed = mmap(NULL, MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (placed == MAP_FAILED)
		return fail("mmap", 0);
	if (at + sizeof(config) > MEM_SIZE)
		return fail("too many CPUs for the memory", 0);
	memcpy(placed, "QLTARVEX", 8);
	put64(placed + 8, BASE);
	put64(placed + 16, PER_CPU);
	put32(placed + 48, cpus);
	placed += at;
	memcpy(placed, config, sizeof(config));
	put64(enable, (uint64_t)(uintptr_t)config);
	put64(enable + 8, (uint64_t)(uintptr_t)root);
	if (argc > 1 && !strcmp(argv[1], "--beyond"))
		status = beyond(enable, (uint32_t)sysconf(_SC_NPROCESSORS_CONF));
	else
		status = race(enable);
	ioctl(fd, DISABLE, NULL);
	munmap(placed - at, MEM_SIZE);
	if (ioctl(fd, MEM_UNMAP, NULL) != 0 && !status)
		status = fail("memory unmap", ROUNDS);
	close(fd);
	return status;
}
