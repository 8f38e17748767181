# `make VERB` is `scripts/qor VERB`, which does the work (interpreter, venv,
# build, runs). PYTHON=/path/to/python3.12 picks the interpreter; ARGS=... goes
# to the command (pytest's options for `test`). `make wheel` builds the release
# wheel into dist/, `make docs` the docs site into build/docs/html, `make chart
# ARGS=OUT.png` the benchmark charts (OUT-<chart>.png) from the recorded runs. `make ci` runs
# .ci/run. `make` alone lists the verbs (`make help`).

VERBS := help demo test bench bench-ga chart docs install wheel format-check format clean

.PHONY: all ci $(VERBS)

all: help

$(VERBS):
	PYTHON="$(PYTHON)" bash scripts/qor $@ $(ARGS)

ci:
	bash .ci/run
