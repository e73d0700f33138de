"""Fills a configuration template of this directory into a server's state directory."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def fill_template(name, state, values):
    """Writes state/name from the template name, with every @KEY@ replaced; gives its path."""
    with open(os.path.join(HERE, name)) as template:
        text = template.read()
    for key, value in values.items():
        text = text.replace("@" + key + "@", value)
    path = os.path.join(state, name)
    with open(path, "w") as config:
        config.write(text)
    return path
