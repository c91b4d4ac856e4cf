// A layer over SQLite's file layer that keeps a read the file system failed apart from bytes that do not
// make a database. SQLite's own layer answers a read failing with EIO as a damaged file ("database disk
// image is malformed"); through this one it fails as the read error it is (SQLITE_IOERR_READ), so a
// failed read is never taken for damage. Each failed read is counted on the thread that made it, so a
// check can tell "could not read the file" from "read it and found it damaged".
//
// The layer passes every call on to whatever file layer is the process's default when a file opens
// (tests put a layer of their own there); it is registered once, on first use, and never as the
// default. Any thread.
#pragma once

#include <cstdint>

namespace platform::coredata {

// The layer's name, for sqlite3_open_v2.
const char* readWatchVfs();
// How many reads of files opened through the layer failed on the calling thread so far.
std::uint64_t failedReads();

}  // namespace platform::coredata
