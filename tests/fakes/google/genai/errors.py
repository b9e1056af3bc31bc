"""The library's API errors, as the service raises them."""


class APIError(Exception):
    def __init__(self, code, message):
        self.code = code
        self.message = message
        super().__init__(f"{code} {message}")


class ClientError(APIError):
    pass


class ServerError(APIError):
    pass
