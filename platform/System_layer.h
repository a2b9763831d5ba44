// Everything that reaches beyond the program: restarting or powering off the
// computer, ending the program, beeps, starting other programs, the I/O-port
// watchdog. Tests install a
// Recording_system, so no test can reboot, power off or re-clock a machine.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class System_layer {
 public:
  virtual ~System_layer() = default;
  // The last step of an orderly restart or power-off. With the setting
  // computer_shutdown_allowed off, the program ends with exit code 3 or 4
  // instead, so that a service manager can start it again.
  virtual void Restart_computer() = 0;
  virtual void Power_off_computer() = 0;
  virtual void End_program(int exit_code) = 0;
  virtual void Beep(unsigned frequency_hz, unsigned duration_ms) = 0;
  // Starts a program with an argument list (never through a shell).
  virtual bool Start_program(const std::string& program, const std::vector<std::string>& args,
                             const std::string& folder) = 0;
  // The hardware watchdog's I/O port.
  virtual bool Port_open() = 0;
  virtual bool Port_write(uint16_t port, uint8_t value) = 0;
  virtual bool Port_read(uint16_t port, uint8_t& value) = 0;
  virtual void Port_close() = 0;
};

class Real_system : public System_layer {
 public:
  void Restart_computer() override;
  void Power_off_computer() override;
  void End_program(int exit_code) override;
  void Beep(unsigned frequency_hz, unsigned duration_ms) override;
  bool Start_program(const std::string& program, const std::vector<std::string>& args,
                     const std::string& folder) override;
  bool Port_open() override;
  bool Port_write(uint16_t port, uint8_t value) override;
  bool Port_read(uint16_t port, uint8_t& value) override;
  void Port_close() override;

 private:
  int port_fd_ = -1;
};

// Records every call; changes nothing outside the program.
class Recording_system : public System_layer {
 public:
  void Restart_computer() override { Record("restart"); }
  void Power_off_computer() override { Record("power_off"); }
  void End_program(int exit_code) override { Record("end_program " + std::to_string(exit_code)); }
  void Beep(unsigned f, unsigned d) override {
    Record("beep " + std::to_string(f) + " " + std::to_string(d));
  }
  bool Start_program(const std::string& program, const std::vector<std::string>& args,
                     const std::string& folder) override;
  bool Port_open() override {
    Record("port_open");
    return port_ok;
  }
  bool Port_write(uint16_t port, uint8_t value) override {
    Record("port_write " + std::to_string(port) + " " + std::to_string(value));
    return port_ok;
  }
  bool Port_read(uint16_t port, uint8_t& value) override {
    Record("port_read " + std::to_string(port));
    value = 0;
    return port_ok;
  }
  void Port_close() override { Record("port_close"); }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    calls_.clear();
  }
  bool port_ok = true;
  bool start_ok = true;

 private:
  void Record(const std::string& s) {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back(s);
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

System_layer& Sys();
void Set_sys(System_layer* s);  // nullptr goes back to the real layer

// The desktop's bell, given by the windows when the program has a display: a
// beep of the real layer rings it, from any thread, and writes nothing to
// the terminal. Without one a beep is the terminal's bell, and only when
// stderr is a terminal: a log that stderr was sent into gets no control
// bytes. An empty function for none.
void Set_desktop_bell(std::function<void()> bell);

// The setting computer_shutdown_allowed, kept here because only the last step
// of a restart or power-off reads it.
void Set_computer_shutdown_allowed(bool allowed);
bool Computer_shutdown_allowed();
