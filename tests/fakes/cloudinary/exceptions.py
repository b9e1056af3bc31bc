class Error(Exception):
    pass


class AuthorizationRequired(Error):
    pass
