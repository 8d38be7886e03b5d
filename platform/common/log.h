// The one log function of the program: the host's own lines (faults,
// refusals and their reasons, what serve does) and, through syslog_sink.cpp,
// every syslog line of the modules and libraries go to one sink, chosen once
// when the program starts. Under systemd both sinks land in the journal
// (journalctl -u zeda-webapi).
#pragma once

#include <string_view>

namespace common {

enum class LogSink { Stderr, Syslog };

// Called once, first thing in main, before any child is forked: ZEDA_LOG
// ("syslog" or "stderr") when set; otherwise syslog when its socket
// (/dev/log) takes a connection, else standard error, so that no reason is
// lost on a machine without a syslog daemon. Until it is called: standard
// error.
void ChooseLogSink();
LogSink CurrentLogSink();

// One line at priority (syslog's LOG_*). The caller has made the parts of
// outside origin safe (common::LogText).
void Log(int priority, std::string_view message);

// "zeda-webapi[pid]: message" on standard error, in one write so that the
// lines of concurrent processes do not mix.
void WriteStderrLine(std::string_view message);

}  // namespace common
