#pragma once
// The calling thread's scheduling priority: normal, or lowered so that the
// threads at normal priority run first whenever they want the processor.
// Lowering always works, but raising a priority back needs the right to (root,
// CAP_SYS_NICE, or a nice limit of 20 such as systemd's LimitNICE=20); without
// it nothing is ever lowered, since a lowered thread could not serve others at
// their normal priority again.
namespace cratelens {

// Whether this process may lower and raise back a thread's priority; tried once.
bool threadPriorityAdjustable();
// Sets the thread's priority (a no-op when priorities are not adjustable).
// New threads inherit their creator's priority, so a pool thread calls this
// with false when it starts, and so does a thread of ours that outlives the
// request it was started for.
void setThreadLowered(bool lowered);

}  // namespace cratelens
