#pragma once

// Owners for what xcb hands back, shared by every X client of this repository (the desktop
// layer, the screenshot tool, the tests' probe). lw-runner keeps its own: it shares no code.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace quor::xcb {

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
// A reply (or error) from xcb, freed with free() as xcb requires.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

enum class AtomLookup { Create, OnlyIfExists };

// One atom, one round trip; XCB_ATOM_NONE when the server has no such atom (OnlyIfExists)
// or did not answer.
inline xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name,
                             AtomLookup lookup = AtomLookup::Create) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, lookup == AtomLookup::OnlyIfExists ? 1 : 0,
                      static_cast<uint16_t>(std::strlen(name)), name),
      nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace quor::xcb
