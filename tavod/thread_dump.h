// A stack dump of every thread of this process, taken while it keeps running.
//
// Each thread listed in /proc/self/task is sent a real-time signal with tgkill;
// its handler records backtrace() into a preallocated slot and posts a
// semaphore (no allocation in the handler). The frames are symbolised
// afterwards, outside any handler: function names from addr2line (run without
// a shell, time-bounded) or, failing that, from the dynamic symbol table, and
// source positions where debug information has them. A thread that blocks the
// signal or does not answer within a short time is listed without its stack.
// Dumps are serialised: there is one slot.
#pragma once

#include <string>

namespace tavod {

// The signal the dumper uses; a program that blocks signals in its threads
// should leave this one unblocked.
int ThreadDumpSignal();

// Number of threads of this process now.
int CountThreads();

// One block per thread, separated by empty lines:
//   thread <tid> "<name>" [<state>]:
//   #0 <function>
//   \t<file>:<line>          (or \t<module>+0x<offset> when unknown)
std::string DumpAllThreads();

}  // namespace tavod
