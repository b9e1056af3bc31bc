"""Stand-in for comfy.utils: a progress bar that records where it was moved."""


class ProgressBar:
    instances = []

    def __init__(self, total):
        self.total = total
        self.current = 0
        self.history = []
        ProgressBar.instances.append(self)

    def update_absolute(self, value, total=None, preview=None):
        self.current = value
        self.history.append(value)
