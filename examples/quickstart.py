"""Quick start: build models with a few options and show what they hold."""
import inspect

import varnolt

sig = inspect.signature(varnolt.VarnoltModel)
print(f"varnolt exports: {', '.join(varnolt.__all__)}")
print(f"VarnoltModel takes {len(sig.parameters)} options, for example:")
for name in ("learning_rate", "max_depth", "task", "seed"):
    print(f"  {name} = {sig.parameters[name].default!r}")

model = varnolt.VarnoltModel(task="binary", max_depth=4, learning_rate=0.1, seed=1)
print("built a binary model:", type(model).__name__)
