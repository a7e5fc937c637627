// Delays and time-outs of the library. Each has the value the device
// protocol asks for as default and may be set through the environment
// (VELK_WIREHUB_<NAME>, milliseconds), which tests use to run fast.
#pragma once

namespace wirehub {

struct Timings {
  int open_retry_pause;      // OPEN_RETRY_PAUSE_MS, 3000: between open attempts
  int open_attempts;         // OPEN_ATTEMPTS, 9
  int ch567_read_timeout;    // CH567_READ_TIMEOUT_MS, 3000
  int not_open_pause;        // NOT_OPEN_PAUSE_MS, 2000: reader with no device
  int read_error_pause;      // READ_ERROR_PAUSE_MS, 100: reader after a failed read
  int idle_pause;            // IDLE_PAUSE_MS, 100: reader while no CH567 is the device
  int ch567_write_pause;     // CH567_WRITE_RETRY_PAUSE_MS, 1000
  int command_io_timeout;    // COMMAND_IO_TIMEOUT_MS, 1000: command write and read
  int command_retry_pause;   // COMMAND_RETRY_PAUSE_MS, 100
  int plug_delay;            // PLUG_DELAY_MS, 100: before handling a plug event
  int oobe_period;           // OOBE_PERIOD_MS, 1000: supervision period
  int scan_retry_pause;      // SCAN_RETRY_PAUSE_MS, 50
};

const Timings& GetTimings();

void SleepMs(int ms);

}  // namespace wirehub
