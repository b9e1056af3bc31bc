"""Stand-in for ComfyUI's folder_paths: the folders live where the tests put them."""

import os
import re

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
    pattern = re.compile(re.escape(filename) + r"_(\d+)_")
    used = [int(m.group(1)) for name in os.listdir(full_output_folder)
            if (m := pattern.match(name))]
    return full_output_folder, filename, max(used, default=0) + 1, subfolder, filename_prefix
