// SPDX-License-Identifier: GPL-2.0
/*
 * Reading the argument records out of the caller's memory, the size of a
 * configuration's tables, and the 512-byte CPU sets of the records.
 */
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "tarvex_sim.h"

#define TV_COPY_CHUNK (1u << 20)

int tv_read_user(u64 address, void *dst, size_t len)
{
	return copy_from_user(dst, u64_to_user_ptr(address), len) ? -EFAULT : 0;
}

int tv_copy_in_chunks(void *dst, u64 address, u64 len)
{
	u64 done, n;

	for (done = 0; done < len; done += n) {
		if (fatal_signal_pending(current))
			return -EINTR;
		n = min_t(u64, TV_COPY_CHUNK, len - done);
		if (tv_read_user(address + done, (u8 *)dst + done, n))
			return -EFAULT;
		cond_resched();
	}
	return 0;
}

/* Bytes of the eight tables behind a domain descriptor, from its counts at
 * offsets 48..79, in 64-bit arithmetic so that absurd counts give absurd
 * sizes, never wrapped small ones.
 */
u64 tv_tables_size(const u8 *descriptor)
{
	static const u64 entry_sizes[8] = { 1, 32, 12, 32, 4, 86, 8, 4 };
	u64 size = 0;
	int i;

	for (i = 0; i < 8; i++)
		size += entry_sizes[i] * tv_le32(descriptor + 48 + 4 * i);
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
		if (byte >= TARVEX_CPU_SET_SIZE)
			return -EINVAL;
		for (bit = 0; bit < 8; bit++)
			if (bytes[byte] & (1u << bit))
				__set_bit(byte * 8 + bit, cpus);
	}
	return 0;
}

/* Read in chunks so that its size bounds nothing the kernel allocates. An
 * unreadable byte is -EFAULT even when an earlier byte named a CPU past the
 * last.
 */
int tv_read_cpu_table(u64 address, u32 size, unsigned long *cpus)
{
	bool beyond = false;
	u32 done, len;
	u8 *chunk;
	int error = 0;

	bitmap_zero(cpus, TV_MAX_CPUS);
	chunk = kmalloc(TARVEX_CPU_SET_SIZE, GFP_KERNEL_ACCOUNT);
	if (!chunk)
		return -ENOMEM;
	for (done = 0; done < size; done += len) {
		len = min_t(u32, TARVEX_CPU_SET_SIZE, size - done);
		if (fatal_signal_pending(current)) {
			error = -EINTR;
			break;
		}
		error = tv_read_user(address + done, chunk, len);
		if (error)
			break;
		if (done == 0)
			error = tv_cpus_from_bytes(chunk, len, cpus);
		else if (memchr_inv(chunk, 0, len))
			beyond = true;
		if (error)
			break;
		cond_resched();
	}
	kfree(chunk);
	if (!error && beyond)
		error = -EINVAL;
	return error;
}

void tv_cpus_to_bytes(const unsigned long *cpus, u8 *bytes)
{
	int cpu;

	memset(bytes, 0, TARVEX_CPU_SET_SIZE);
	for_each_set_bit(cpu, cpus, TV_MAX_CPUS)
		bytes[cpu / 8] |= 1u << (cpu % 8);
}

int tv_cpus_to_user(u64 address, const unsigned long *cpus)
{
	u8 *bytes;
	int error = 0;

	if (!address)
		return 0;
	bytes = kmalloc(TARVEX_CPU_SET_SIZE, GFP_KERNEL_ACCOUNT);
	if (!bytes)
		return -ENOMEM;
	tv_cpus_to_bytes(cpus, bytes);
	if (copy_to_user(u64_to_user_ptr(address), bytes, TARVEX_CPU_SET_SIZE))
		error = -EFAULT;
	kfree(bytes);
	return error;
}
