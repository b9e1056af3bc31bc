"""Stand-in for the cloudinary library: `config` sets the process-wide configuration.

`calls` records config and upload calls as (name, positional arguments, keyword items in the
order given); `reset()` starts afresh. The uploader lives in cloudinary.uploader.
"""

calls = []
_config = {}


def config(**keywords):
    calls.append(("config", (), list(keywords.items())))
    _config.update(keywords)
    return dict(_config)


def reset():
    calls.clear()
    _config.clear()
