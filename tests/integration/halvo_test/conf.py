"""Building a configuration text directive by directive."""

import contextlib


class Conf:
    """
        c = Conf.base(workers=2)
        c("load_module", path)
        with c.block("events"):
            c("worker_connections", 64)
        server(str(c))

    Arguments are written as given (str() of each); a value that needs
    quoting is passed quoted.
    """

    def __init__(self, *lines):
        self._lines = []
        self._depth = 0
        for line in lines:
            self.raw(line)

    @classmethod
    def base(cls, workers=None, level="notice"):
        """What every test's server needs: its pid file and error log in
        the prefix."""
        c = cls()
        if workers is not None:
            c("worker_processes", workers)
        c("pid", "log/halvo.pid")
        c("error_log", "log/error.log", level)
        return c

    def __call__(self, name, *args):
        words = [name] + [str(a) for a in args]
        self._lines.append("    " * self._depth + " ".join(words) + ";")
        return self

    def raw(self, text):
        """Text taken as it is, one or more lines."""
        for line in text.splitlines():
            self._lines.append("    " * self._depth + line)
        return self

    @contextlib.contextmanager
    def block(self, name, *args):
        words = [name] + [str(a) for a in args]
        self._lines.append("    " * self._depth + " ".join(words) + " {")
        self._depth += 1
        try:
            yield self
        finally:
            self._depth -= 1
            self._lines.append("    " * self._depth + "}")

    def __str__(self):
        return "\n".join(self._lines) + "\n"
