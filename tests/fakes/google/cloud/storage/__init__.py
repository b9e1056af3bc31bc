"""Stand-in for google-cloud-storage: a client whose buckets keep the uploaded objects.

`state.calls` records every call as (name, positional arguments, keyword items in the order
given); `state.objects` maps (bucket, object name) to the uploaded bytes and content type;
`state.errors` maps a step ("client", "upload", "make_public", "sign") to the error it raises.
`reset()` starts afresh.
"""

from urllib.parse import quote

from fresh_error import fresh
from google.api_core import exceptions


class _State:
    def __init__(self):
        self.calls = []
        self.objects = {}
        self.public = set()
        self.errors = {}

    def record(self, name, *args, **kwargs):
        self.calls.append((name, args, list(kwargs.items())))
        if name in self.errors:
            raise fresh(self.errors[name])


state = _State()


def reset():
    global state
    state = _State()
    return state


class Client:
    def __init__(self, *args, **kwargs):
        state.record("client", *args, **kwargs)
        self.project = kwargs.get("project")
        self._credentials = kwargs.get("credentials")

    def bucket(self, bucket_name, user_project=None):
        state.record("bucket", bucket_name)
        return Bucket(self, bucket_name)


class Bucket:
    def __init__(self, client, name):
        self.client = client
        self.name = name

    def blob(self, blob_name, **kwargs):
        state.record("blob", blob_name, **kwargs)
        return Blob(blob_name, self)


class Blob:
    def __init__(self, name, bucket):
        self.name = name
        self.bucket = bucket

    @property
    def public_url(self):
        return "https://storage.googleapis.com/{}/{}".format(
            self.bucket.name, quote(self.name, safe="/~"))

    def upload_from_filename(self, filename, content_type=None, if_generation_match=None,
                             **kwargs):
        state.record("upload", filename, content_type=content_type,
                     if_generation_match=if_generation_match, **kwargs)
        key = (self.bucket.name, self.name)
        if if_generation_match == 0 and key in state.objects:
            raise exceptions.PreconditionFailed(
                "POST https://storage.googleapis.com/upload/storage/v1/b/{}/o?uploadType="
                "multipart: At least one of the pre-conditions you specified did not hold."
                .format(self.bucket.name))
        with open(filename, "rb") as file:
            state.objects[key] = (file.read(), content_type)

    def make_public(self, client=None):
        state.record("make_public")
        state.public.add((self.bucket.name, self.name))

    def generate_signed_url(self, expiration=None, version=None, **kwargs):
        state.record("sign", expiration=expiration, version=version, **kwargs)
        credentials = self.bucket.client._credentials
        email = credentials.service_account_email
        signature = credentials.sign_bytes(self.name.encode()).hex()
        return ("{}?X-Goog-Algorithm=GOOG4-RSA-SHA256&X-Goog-Credential={}%2Fstorage"
                "&X-Goog-Expires={}&X-Goog-SignedHeaders=host&X-Goog-Signature={}").format(
                    self.public_url, quote(email, safe=""), expiration, signature)
