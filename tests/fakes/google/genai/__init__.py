"""Recording fake of the google-genai client library, as `from google import genai` gives it.

It holds only what the pack's Google nodes use: `Client` (Vertex AI mode with an API key)
and its `models` calls `generate_content`, `generate_content_stream` and `generate_images`,
with the `types` and `errors` modules. Every client made and every request sent is recorded
on `service`, which also holds the answers that the tests set up; nothing leaves the process.
"""

import re

from fresh_error import fresh

from . import errors, types

__all__ = ["Client", "errors", "service", "types"]
__version__ = "1.16.0"

_CLIENT_OPTIONS = ("vertexai", "api_key", "credentials", "project", "location", "debug_config",
                   "http_options")
_GS_URI = re.compile(r"gs://[a-z0-9][a-z0-9._-]{1,221}[a-z0-9]/.+")


class Service:
    """The model service: what it was sent and what it answers.

    streams: one entry per generate_content_stream call, taken in order: a list of chunks
        (an exception among them is raised when the stream reaches it) or an exception.
    content: the answer of generate_content (or a callable of the request, or an exception).
    images: the answer of generate_images (or a callable of the request, or an exception).
    """

    def __init__(self):
        self.reset()

    def reset(self):
        self.clients = []   # the keywords of each Client(...), as (name, value) pairs in order
        self.requests = []  # (method, [(keyword, value), ...]) in the order they were sent
        self.streams = []
        self.content = None
        self.images = None

    def record(self, method, keywords):
        self.requests.append((method, list(keywords.items())))

    def answer(self, value, keywords):
        if isinstance(value, BaseException):
            raise fresh(value)
        if value is None:
            raise AssertionError("fake google-genai: no answer set up")
        return value(dict(keywords)) if callable(value) else value


service = Service()


def _reject_unknown(where, given, known):
    unknown = [name for name in given if name not in known]
    if unknown:
        raise TypeError(f"{where}() got unexpected keyword arguments {unknown}")


def _check_file_uris(contents):
    """The service reads gs:// objects itself and refuses a URI that names none."""
    for part in contents if isinstance(contents, list) else [contents]:
        file_data = getattr(part, "file_data", None)
        if file_data is not None and not _GS_URI.fullmatch(file_data.file_uri or ""):
            raise errors.ClientError(
                400, f"INVALID_ARGUMENT: invalid Cloud Storage URI: {file_data.file_uri!r}")


class Models:
    def generate_content(self, **keywords):
        _reject_unknown("generate_content", keywords, ("model", "contents", "config"))
        service.record("generate_content", keywords)
        return service.answer(service.content, keywords)

    def generate_content_stream(self, **keywords):
        # A generator, as in the library: the request goes out when the stream is first read.
        _reject_unknown("generate_content_stream", keywords, ("model", "contents", "config"))
        service.record("generate_content_stream", keywords)
        _check_file_uris(keywords.get("contents"))
        if not service.streams:
            raise AssertionError("fake google-genai: no stream set up")
        answer = service.answer(service.streams.pop(0), keywords)
        for chunk in answer:
            if isinstance(chunk, BaseException):
                raise fresh(chunk)
            yield chunk

    def generate_images(self, **keywords):
        _reject_unknown("generate_images", keywords, ("model", "prompt", "config"))
        service.record("generate_images", keywords)
        return service.answer(service.images, keywords)


class Client:
    def __init__(self, **options):
        _reject_unknown("Client", options, _CLIENT_OPTIONS)
        service.clients.append(list(options.items()))
        self.vertexai = bool(options.get("vertexai"))
        self.models = Models()
