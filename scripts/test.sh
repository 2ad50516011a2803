#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
set -euo pipefail
echo "placeholder: set up in the foundation work"
