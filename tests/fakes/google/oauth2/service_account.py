"""Stand-in for google.oauth2.service_account: credentials built from service-account info,
with the checks that google-auth makes of the mapping. `calls` records each build."""

calls = []

_REQUIRED = ("client_email", "token_uri")


class Credentials:
    def __init__(self, info):
        self.service_account_email = info["client_email"]
        self.project_id = info.get("project_id")
        self._token_uri = info["token_uri"]
        self._private_key = info["private_key"]

    @classmethod
    def from_service_account_info(cls, info, **kwargs):
        calls.append(("from_service_account_info", (info,), list(kwargs.items())))
        missing = [key for key in _REQUIRED if key not in info.keys()]
        if missing:
            raise ValueError("Service account info was not in the expected format, missing "
                             "fields {}.".format(", ".join(missing)))
        if "private_key" not in info:
            raise ValueError("The private_key field was not found in the service account info.")
        if not str(info["private_key"]).startswith("-----BEGIN PRIVATE KEY-----"):
            raise ValueError("Could not deserialize key data. The data may be in an incorrect "
                             "format, it may be encrypted with an unsupported algorithm, or it "
                             "may be an unsupported key type.", ["unsupported"])
        return cls(info)

    def sign_bytes(self, message):
        return ("sig" + str(abs(hash((self._private_key, message))))).encode()
