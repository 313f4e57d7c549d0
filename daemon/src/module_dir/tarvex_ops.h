// The daemon's operations, one per control message type. Each returns the
// signed 32-bit result carried back in the acknowledgement: 0 success,
// negative for the daemon's own refusals, positive for a refused driver
// request (the errno, 16 when busy) or, for GetInfo, the driver's answer.
//
// Ownership: a body is the caller's (the serving loop reads it once into a
// buffer of its own and releases it right after the operation returns);
// an operation may change its bytes but keeps nothing of it beyond its
// own message, except that a successful Enable keeps a copy of its body
// with the root domain's record until Disable (the driver reads the root's
// PCI devices from it again when a disable request is refused).
// Threads: callers hold the operation lock around every call (the serving
// loop, the shutdown path), so none of these lock anything; they reach the
// daemon's registry through domain_registry().
// A device node that cannot be opened ends the daemon: the operation throws
// ExitRequest (status 1, the "open /dev/tarvex fail, ..." line).
#ifndef TARVEX_MODULE_DIR_TARVEX_OPS_H_
#define TARVEX_MODULE_DIR_TARVEX_OPS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "daemon/src/lib/fixed_paths.h"
#include "daemon/src/module_dir/operation_lock.h"

namespace tarvex {

// The part of a message header that names a domain.
struct DomainQuery {
  int32_t id;                     // -1: select by name
  std::array<uint8_t, 32> name;   // zero padded
};

// Enable: a refusal after the driver accepted the memory-map request undoes
// what this Enable set up (the mapping, the driver's mapping, the root
// record) and answers as before; a refused memory-map request (-16) leaves
// the state of an earlier, successful Enable as it is.
int32_t tarvex_enable(std::span<uint8_t> body) REQUIRES(operation_lock());
// Disable: a refused disable request hands the root's PCI devices back
// (PCI-add) before it is answered; a refused unmap request is answered with
// its result and is the only request the next Disable sends.
int32_t tarvex_disable() REQUIRES(operation_lock());

int32_t tarvex_user_domain_create(std::span<uint8_t> body) REQUIRES(operation_lock());
int32_t tarvex_user_domain_load(const DomainQuery& query, uint64_t load_addr,
                                std::span<uint8_t> body) REQUIRES(operation_lock());
int32_t tarvex_user_domain_start(const DomainQuery& query) REQUIRES(operation_lock());
int32_t tarvex_user_domain_get_info(const DomainQuery& query) REQUIRES(operation_lock());
int32_t tarvex_user_domain_destroy(const DomainQuery& query) REQUIRES(operation_lock());
void tarvex_user_domain_destroy_all() REQUIRES(operation_lock());

// Debug message: asks the driver to switch the hypervisor's debug output
// (value 1 on, 0 off) with tarvex_debug_ioctl and answers its result.
int32_t tarvex_debug(uint8_t value) REQUIRES(operation_lock());

// Total size of the memory regions of the domain the query selects, or
// nullopt when no registered domain matches. Bounds a Load body before the
// serving loop allocates it.
std::optional<uint64_t> domain_memory_size(const DomainQuery& query) REQUIRES(operation_lock());

}  // namespace tarvex

#endif  // TARVEX_MODULE_DIR_TARVEX_OPS_H_
