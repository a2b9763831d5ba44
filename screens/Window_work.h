// Long work the operator starts from a window (a table's import or export)
// runs on a thread of its own, so that the windows keep answering: the main
// thread goes on dispatching its messages until the work ends. Once the work
// has run for a second the main window's progress row shows what it is and
// how far, with a button that cancels it at its next step. One such work at
// a time. Main thread.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// How far the work is: done of total, told every so often from the work's
// thread.
using Work_step = std::function<void(uint64_t done, uint64_t total)>;

// Thrown from a step of work the operator cancelled: the work stops where it
// is, and its own failure path undoes it (an import rolls its transaction
// back, an export writes no file).
struct Work_cancelled : std::runtime_error {
  Work_cancelled() : std::runtime_error("cancelled") {}
};

enum class Work_end { done, cancelled };

// Runs work on its thread and returns when it has ended; `text` is the
// progress row's, `cancel` its button's caption. Cancelled: the operator
// pressed the button, or the program was asked to stop, and the work ended
// at a step. An exception other than the cancel is thrown on here.
Work_end Run_off_the_window(const std::string& text, const std::string& cancel,
                            const std::function<void(const Work_step&)>& work);
// Such work runs now.
bool Window_work_running();
// What the operator is told of work asked for while such work runs.
std::string Window_work_running_text(bool english);
