// The driver's request numbers (ioctl type letter 'k') and the handler of
// each. A handler reads its argument record from the caller's memory,
// checks everything before it changes anything, and returns the request's
// non-negative result or a negative errno; a refused request leaves the
// model as it was.
#ifndef TARVEX_DEVSIM_REQUESTS_H_
#define TARVEX_DEVSIM_REQUESTS_H_

#include <cstdint>

#include "devsim/src/journal.h"
#include "devsim/src/model_state.h"

namespace tarvex::devsim {

struct RequestContext {
  ModelState& state;
  std::uint64_t arg;       // the ioctl's argument: an address, or unused
  JournalFields& fields;   // decoded record fields for the journal
};

using RequestHandler = int (*)(RequestContext&);

struct RequestInfo {
  const char* name;
  unsigned long cmd;
  RequestHandler handler;
};

// The entry whose type letter and request number match `cmd`, or null.
// The caller compares the full number: a known number with other direction
// or size bits is a malformed request, not an unknown one.
const RequestInfo* find_request(unsigned long cmd);

// Handlers of the hypervisor-wide requests (hypervisor_requests.cpp).
int handle_mem_map(RequestContext& ctx);
int handle_mem_unmap(RequestContext& ctx);
int handle_enable(RequestContext& ctx);
int handle_disable(RequestContext& ctx);
int handle_pci_add(RequestContext& ctx);
int handle_pci_remove(RequestContext& ctx);
int handle_debug(RequestContext& ctx);

// Handlers of the domain requests (domain_requests.cpp).
int handle_create(RequestContext& ctx);
int handle_read_cpu_info(RequestContext& ctx);
int handle_load(RequestContext& ctx);
int handle_start(RequestContext& ctx);
int handle_get_info(RequestContext& ctx);
int handle_destroy(RequestContext& ctx);

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_REQUESTS_H_
