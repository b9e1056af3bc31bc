"""Stand-in for ComfyUI's server: PromptServer.instance.routes is a real aiohttp route table."""

from aiohttp import web


class PromptServer:
    instance = None

    def __init__(self):
        self.routes = web.RouteTableDef()


PromptServer.instance = PromptServer()
