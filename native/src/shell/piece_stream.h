#pragma once

// The body of a custom-scheme answer, handed to WebKit a small piece per read.
//
// WebKit carries each read into the web process as one IPC message. A message over its inline
// bound (4 KiB) travels through shared memory that both processes map and release again, and on a
// virtual machine every release flushes the other cores' TLBs: a contact book of several hundred
// kilobytes in WebKit's own 8 KiB reads cost both processes tens of milliseconds. Pieces below the
// bound travel inside their messages.

#include <gio/gio.h>

#include <cstddef>
#include <string>

namespace vir::shell {

inline constexpr std::size_t kPieceStreamBytes = 3584;

// A new stream (the caller owns the reference) reading `body`, at most `piece_bytes` per read.
GInputStream* piece_stream_new(std::string body, std::size_t piece_bytes = kPieceStreamBytes);

}  // namespace vir::shell
