"""Stand-in for google.api_core.exceptions: the errors the storage client raises for an
HTTP status, whose text is built from `code` and `message` rather than from `args`."""


class GoogleAPICallError(Exception):
    code = None

    def __init__(self, message, errors=(), response=None):
        super().__init__(message)
        self.message = message
        self._errors = errors
        self._response = response

    def __str__(self):
        return f"{self.code} {self.message}"


class Forbidden(GoogleAPICallError):
    code = 403


class NotFound(GoogleAPICallError):
    code = 404


class PreconditionFailed(GoogleAPICallError):
    code = 412
