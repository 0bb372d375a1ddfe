"""A few lines for writing a bus service in Python.

The daemon starts a service with requests arriving one JSON line each on
descriptor 3 and expects answers and events, one JSON line each, on
descriptor 4:

    import tavo_service

    bus = tavo_service.Conn()
    for req in bus:
        bus.reply(req.id, {"greeting": "hello " + req.user})
    bus.publish("weather/alerts/storm", "UPDATE", "storm", {"level": 3})

An answer carries the request's id and a "code" (200 for success); an event
carries no id and a "uri" that starts with the service's own name.

The daemon stops a service with SIGINT; a Conn made in the main thread lets
that signal end the process at once, without a traceback.
"""

import json
import os
import signal
import threading
from dataclasses import dataclass, field
from typing import Any, Iterator, Optional

__all__ = ["Conn", "Request"]


@dataclass
class Request:
    id: int = 0
    user: str = ""
    method: str = ""
    uri: str = ""
    event: str = ""
    data: Any = field(default=None)


class Conn:
    def __init__(self, in_fd: int = 3, out_fd: int = 4, quiet_interrupt: bool = True):
        self._in = in_fd
        self._out = out_fd
        self._buf = b""
        self._lock = threading.Lock()  # one whole line per write, whatever thread writes
        if quiet_interrupt and threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, signal.SIG_DFL)

    def next(self) -> Optional[Request]:
        """The next request, or None once the daemon closed the pipe."""
        while True:
            nl = self._buf.find(b"\n")
            if nl >= 0:
                line, self._buf = self._buf[:nl], self._buf[nl + 1:]
                try:
                    j = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(j, dict):
                    continue
                return Request(
                    id=_int(j.get("id")),
                    user=_str(j.get("user")),
                    method=_str(j.get("method")),
                    uri=_str(j.get("uri")),
                    event=_str(j.get("event")),
                    data=j.get("data"),
                )
            try:
                chunk = os.read(self._in, 65536)
            except InterruptedError:
                continue
            except OSError:
                return None
            if not chunk:
                return None
            self._buf += chunk

    def __iter__(self) -> Iterator[Request]:
        while (req := self.next()) is not None:
            yield req

    def reply(self, id: int, result: Any, code: int = 200) -> bool:
        return self.send({"id": id, "code": code, "result": result})

    def reply_error(self, id: int, code: int, msg: str) -> bool:
        return self.send({"id": id, "code": code, "errorCode": code, "errorMsg": msg})

    def publish(self, uri: str, method: str, event: str, data: Any) -> bool:
        return self.send({"uri": uri, "method": method, "event": event, "data": data})

    def send(self, obj: Any) -> bool:
        """Writes obj as one compact JSON line; False once the daemon is gone."""
        line = (json.dumps(obj, separators=(",", ":"), ensure_ascii=False) + "\n").encode()
        with self._lock:
            view = memoryview(line)
            while view:
                try:
                    n = os.write(self._out, view)
                except InterruptedError:
                    continue
                except OSError:
                    return False
                if n <= 0:
                    return False
                view = view[n:]
        return True


def _int(v: Any) -> int:
    return v if isinstance(v, int) and not isinstance(v, bool) and v >= 0 else 0


def _str(v: Any) -> str:
    return v if isinstance(v, str) else ""
