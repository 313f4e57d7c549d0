// The toolset's version text, shared by both programs. The number comes from
// the build (project(VERSION) in the top CMakeLists.txt), never from here.
#ifndef TARVEX_LIB_VERSION_H_
#define TARVEX_LIB_VERSION_H_

#ifndef TARVEX_VERSION
#error "TARVEX_VERSION is defined by the build"
#endif

namespace tarvex {

inline constexpr char kVersionText[] = "tarvex_v" TARVEX_VERSION;

}  // namespace tarvex

#endif  // TARVEX_LIB_VERSION_H_
