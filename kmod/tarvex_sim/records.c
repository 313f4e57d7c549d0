// SPDX-License-Identifier: GPL-2.0
/*
 * Reading the argument records out of the caller's memory, the size of a
 * configuration's tables, and the 512-byte CPU sets of the records.
 */
#include <linux/version.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 12, 0)
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif
#include <linux/uaccess.h>

#include "tarvex_sim.h"

int tv_read_user(u64 address, void *dst, size_t len)
{
	return copy_from_user(dst, u64_to_user_ptr(address), len) ? -EFAULT : 0;
}

/* Bytes of the eight tables behind a domain descriptor, from its counts at
 * offsets 48..79, in 64-bit arithmetic so that absurd counts give absurd
 * sizes, never wrapped small ones. */
u64 tv_tables_size(const u8 *descriptor)
{
	static const u64 entry_sizes[8] = { 1, 32, 12, 32, 4, 86, 8, 4 };
	u64 size = 0;
	int i;

	for (i = 0; i < 8; i++)
		size += entry_sizes[i] * get_unaligned_le32(descriptor + 48 + 4 * i);
	return size;
}

int tv_cpus_from_bytes(const u8 *bytes, u64 len, unsigned long *cpus)
{
	u64 byte;
	int bit;

	bitmap_zero(cpus, TV_MAX_CPUS);
	for (byte = 0; byte < len; byte++) {
		if (!bytes[byte])
			continue;
		if (byte >= TV_CPU_SET_BYTES)
			return -EINVAL;
		for (bit = 0; bit < 8; bit++)
			if (bytes[byte] & (1u << bit))
				__set_bit(byte * 8 + bit, cpus);
	}
	return 0;
}

/* Writes the set as a record's cpu_set field at `address`; 0 is no field. */
int tv_cpus_to_user(u64 address, const unsigned long *cpus)
{
	u8 bytes[TV_CPU_SET_BYTES] = { 0 };
	int cpu;

	if (!address)
		return 0;
	for_each_set_bit(cpu, cpus, TV_MAX_CPUS)
		bytes[cpu / 8] |= 1u << (cpu % 8);
	return copy_to_user(u64_to_user_ptr(address), bytes, sizeof(bytes)) ? -EFAULT : 0;
}
