// Readiness notice to the service manager.
//
// Under systemd with Type=notify the daemon counts as started only once it
// says so: one datagram "READY=1" on the unix socket named by NOTIFY_SOCKET.
// A name starting with '@' is in the abstract namespace. Without the variable
// (started by hand, or by a manager that does not ask) nothing is sent.
#pragma once

namespace tavod {

// Sends "READY=1" to $NOTIFY_SOCKET; failures are ignored, since the daemon
// runs the same whether or not anyone listens.
void NotifyReady();

}  // namespace tavod
