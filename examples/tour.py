"""A walk along vellix's main road, as far as it is built."""
import vellix

print(f"vellix {vellix.__version__}")
