"""The end-to-end tests' fixtures live in the helper package halvo_test;
tests import what else they need from it, never from another test file."""

pytest_plugins = ["halvo_test.plugin", "halvo_test.backends"]
