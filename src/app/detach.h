// How velmora leaves the terminal it was started from, so that the one who
// started it still learns how the start went.
//
//   launcher (the process started)       checks, claims the slot, forks
//    └─ middle child                     setsid, forks, leaves at once
//        └─ daemon                       writes its pid file, moves its console
//                                        to files, then daemon_ready()
//
// The launcher returns only when the daemon has said it is ready (status 0)
// or has ended without saying so (status 1): a service manager that follows
// the pid file finds it written, and a start that fails before that is not
// reported as started.
#pragma once

// The daemon's working directory, /StationApp/bin/, when it exists;
// otherwise the process stays where it was started. Called before the
// launcher's checks, so they read the installation root the daemon uses
// (the parent of the working directory).
void enter_daemon_directory();

// Detaches (see above). Returns in the daemon only, with umask 022 and the
// standard streams still those of the launcher. A failed fork is a line on
// standard error and the launcher ends with status 1.
void init_daemon();

// The daemon is set up (pid file written, console in its files): the
// launcher may return with status 0. Later calls do nothing.
void daemon_ready();
