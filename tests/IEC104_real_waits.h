// A station thread object whose passes a test runs itself, made to wait for
// real: woken through its upper channel's entry as a started thread is.
#pragma once
#include "core/Threads.h"
#include "upper/IEC_com.h"

// From its making to its end, the passes of thread wait for real, woken
// through upper channel u's entry, their gather after a frame lasting
// gather_ms (set far beyond a test's bound, only a wake-up ends it), their
// idle waits 10 ms.
class Real_waits {
 public:
  Real_waits(int u, comm_IEC_retr& thread, int gather_ms) : u_(u), mark_(IEC_retr_threads[u].Begin()) {
    IEC_retr_threads[u].Attach(mark_.Generation(), &thread);
    comm_IEC_retr::Set_gather_wait_ms(gather_ms);
    comm_IEC_retr::Set_idle_wait_ms(10);
    comm_IEC_retr::Set_no_waits(false);
  }
  ~Real_waits() {
    comm_IEC_retr::Set_gather_wait_ms(0);
    comm_IEC_retr::Set_idle_wait_ms(0);
    IEC_retr_threads[u_].Reset();
  }
  Real_waits(const Real_waits&) = delete;
  Real_waits& operator=(const Real_waits&) = delete;

 private:
  int u_;
  Thread_mark mark_;
};
