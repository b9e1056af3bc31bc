"""Stand-in for cloudinary.uploader: `upload` keeps the uploaded bytes in `uploads` and
answers with `result` when a test sets it, else as the service does; `error` is raised
instead when set."""

import cloudinary
from cloudinary.exceptions import AuthorizationRequired
from fresh_error import fresh

uploads = []
result = None
error = None


def upload(file, **options):
    cloudinary.calls.append(("upload", (file,), list(options.items())))
    if error is not None:
        raise fresh(error)
    with open(file, "rb") as handle:
        uploads.append(handle.read())
    settings = cloudinary._config
    if not settings.get("api_key"):
        raise AuthorizationRequired("Must supply api_key")
    if result is not None:
        return result
    public_id = "{}/upload_{}".format(options.get("folder", ""), len(uploads))
    return {"public_id": public_id,
            "secure_url": "https://res.cloudinary.com/{}/image/upload/v1/{}.png".format(
                settings.get("cloud_name"), public_id)}


def reset():
    global result, error
    uploads.clear()
    result = None
    error = None
