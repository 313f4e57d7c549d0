// Symbolic errno names ("EINVAL") both ways, for the journal and for fault
// entries.
#ifndef TARVEX_DEVSIM_ERRNO_NAMES_H_
#define TARVEX_DEVSIM_ERRNO_NAMES_H_

#include <string>
#include <string_view>

namespace tarvex::devsim {

// "" for 0; "E<number>" for a number without a name.
std::string errno_name(int error);
// 0 when the name is unknown.
int errno_from_name(std::string_view name);

}  // namespace tarvex::devsim

#endif  // TARVEX_DEVSIM_ERRNO_NAMES_H_
