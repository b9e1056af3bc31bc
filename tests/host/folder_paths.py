"""Stand-in for ComfyUI's folder_paths: the folders live where the tests put them."""

import os

temp_directory = None
input_directory = None
output_directory = None


def get_temp_directory():
    return temp_directory


def get_input_directory():
    return input_directory


def get_output_directory():
    return output_directory


def get_save_image_path(filename_prefix, output_dir, image_width=0, image_height=0):
    """Returns (full_output_folder, filename, counter, subfolder, filename_prefix).

    The counter is one above the highest number already used under the prefix.
    """
    subfolder = os.path.dirname(os.path.normpath(filename_prefix))
    filename = os.path.basename(os.path.normpath(filename_prefix))
    full_output_folder = os.path.join(output_dir, subfolder)
    os.makedirs(full_output_folder, exist_ok=True)
    used = [n for name in os.listdir(full_output_folder)
            if (n := _counter(name, filename)) is not None]
    return full_output_folder, filename, max(used, default=0) + 1, subfolder, filename_prefix


def _counter(name, filename):
    """The number in `name` = filename + "_" + digits + "_" + ..., else None. (Compared as
    texts: a pattern per file name would fill the interpreter's pattern cache.)"""
    if not name.startswith(filename + "_"):
        return None
    digits, underscore, _ = name[len(filename) + 1:].partition("_")
    return int(digits) if underscore and digits.isdigit() else None
