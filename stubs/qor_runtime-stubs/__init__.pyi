# Type information for qor_runtime, the home of FaultException: the class of
# the internal failures of qor_spectral_core. It derives from BaseException,
# not Exception, and carries one argument, the failure's message.

__all__ = ["FaultException"]

class FaultException(BaseException):
    """Raised when native code called from Python fails an internal check.

    Like SystemExit, it derives from BaseException rather than Exception, so
    that it is not swallowed by 'except Exception' and typically propagates
    all the way up and ends the interpreter."""

    def __init__(self, message: str, /) -> None: ...
