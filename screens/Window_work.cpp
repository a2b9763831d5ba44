#include "screens/Window_work.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "core/Main_window.h"
#include "core/Reload.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Worker_thread.h"

namespace {
bool running = false;  // main thread

int Percent(uint64_t done, uint64_t total) {
  return total == 0 ? 0 : static_cast<int>(std::min<uint64_t>(100, done * 100 / total));
}

// The main window's progress row, from the first step after the work's
// first second: shorter work is over before the operator would read it.
// Main thread.
class Progress_row {
 public:
  Progress_row(std::string text, std::string cancel, std::function<void()> on_cancel)
      : text_(std::move(text)),
        cancel_(std::move(cancel)),
        on_cancel_(std::move(on_cancel)),
        start_ms_(Sys_clock().Steady_ms()) {
    // From the start, not once the row shows: the main window's close and
    // the program's stop cancel work of its first second too.
    if (Main_window_base* w = Main_window()) w->Cancel_work = on_cancel_;
  }
  ~Progress_row() {
    Main_window_base* w = Main_window();
    if (!w) return;
    w->Cancel_work = nullptr;
    if (!shown_) return;
    w->Work = {};
    if (w->Draw_now) w->Draw_now();
  }
  Progress_row(const Progress_row&) = delete;
  Progress_row& operator=(const Progress_row&) = delete;
  void Step(uint64_t done, uint64_t total) {
    Main_window_base* w = Main_window();
    if (!w || (!shown_ && Sys_clock().Steady_ms() - start_ms_ < 1000)) return;
    const int percent = Percent(done, total);
    if (shown_ && percent == w->Work.percent) return;
    shown_ = true;
    w->Work = {text_, percent, cancel_};
    if (w->Draw_now) w->Draw_now();
  }

 private:
  std::string text_, cancel_;
  std::function<void()> on_cancel_;
  int64_t start_ms_;
  bool shown_ = false;
};
}  // namespace

bool Window_work_running() { return running; }

std::string Window_work_running_text(bool english) {
  return english ? "A file is being read or written: wait until it is done"
                 : "Faili loetakse või kirjutatakse: oota, kuni see on tehtud";
}

Work_end Run_off_the_window(const std::string& text, const std::string& cancel,
                            const std::function<void(const Work_step&)>& work) {
  if (running) throw std::logic_error("a window's long work runs already");
  running = true;
  Database_held_by_window_work = true;
  struct Over {
    ~Over() { running = Database_held_by_window_work = false; }
  } over;
  std::atomic<bool> cancel_asked{false}, stopped{false}, finished{false};
  std::exception_ptr error;
  Progress_row row(text, cancel, [&cancel_asked] { cancel_asked = true; });
  std::thread worker([&] {
    int drawn = -1;
    const auto stop_here = [&] {
      stopped = true;
      throw Work_cancelled();
    };
    try {
      work([&](uint64_t done, uint64_t total) {
        if (cancel_asked) stop_here();
        const int percent = Percent(done, total);
        if (percent == drawn) return;
        drawn = percent;
        // The work waits while each new percent is drawn: a few dozen short
        // waits, and the row never lags behind work the window is slow to
        // draw. A main thread that will not run it any more ends the work.
        if (!Worker_thread::Synchronize([&] { row.Step(done, total); })) stop_here();
      });
    } catch (const Work_cancelled&) {
      stopped = true;
    } catch (...) {
      error = std::current_exception();
    }
    finished = true;
    Wake_main_wait();
  });
  // The windows go on answering here; a stop of the program cancels the
  // work, which ends at its next step.
  while (!finished)
    Dispatch_until(std::chrono::steady_clock::now() + std::chrono::hours(1), [&] {
      if (Stop_requested() || Program_ending()) cancel_asked = true;
      return finished.load();
    });
  worker.join();
  if (error) std::rethrow_exception(error);
  return stopped ? Work_end::cancelled : Work_end::done;
}
