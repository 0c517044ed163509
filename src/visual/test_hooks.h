// The visual subsystem's test hooks: calls only the tests make, defined
// beside what they reach into.
#pragma once

namespace visual {

// Told of every sprite plot and erasure, in order.
extern void (*spriteTraceForTest)(bool plot, int x, int y, int colour);
// Every record and its last drawn point back to program start.
void resetNotePoolForTest();
// Trail, cursor and ring back to program start.
void resetVisualizerForTest();

}  // namespace visual
