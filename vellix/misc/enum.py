"""Enumerated types: a fixed set of names, each with a distinct concrete value."""


class Enum:
    """An enumeration of names and their concrete values.

    Build it from a mapping of names to values, from another `Enum`, or from a
    sequence of names (valued 0, 1, 2, ... in that order).  Names are
    non-empty ``str``; values must be hashable and distinct, so that every
    value names exactly one member.

    >>> colors = Enum({"red": 1, "green": 2})
    >>> colors.red, colors["green"], colors(2)
    (1, 2, 'green')
    >>> list(colors)
    [('red', 1), ('green', 2)]
    """

    def __init__(self, enum):
        if isinstance(enum, Enum):
            items = list(enum)
        elif isinstance(enum, dict):
            items = list(enum.items())
        elif isinstance(enum, (str, bytes)):
            raise TypeError("an enumeration is made of a mapping or a sequence of names, not a %s"
                            % type(enum).__name__)
        else:
            items = [(name, value) for value, name in enumerate(enum)]
        members, names_of = {}, {}
        for name, value in items:
            if not isinstance(name, str):
                raise TypeError("enumeration member names must be str, not %r" % (name,))
            if not name:
                raise ValueError("enumeration member names must not be empty")
            if value in names_of:
                raise ValueError("members ``%s`` and ``%s`` of the enumeration have the same value %r"
                                 % (names_of[value], name, value))
            members[name] = value
            names_of[value] = name
        object.__setattr__(self, "_members", members)
        object.__setattr__(self, "_names_of", names_of)

    @property
    def _names(self):
        return list(self._members)

    @property
    def _values(self):
        return list(self._members.values())

    def __getitem__(self, name):
        try:
            return self._members[name]
        except KeyError:
            raise KeyError("no enumeration member named %r" % (name,)) from None

    def __getattr__(self, name):
        # Only called when normal lookup fails: members by attribute.
        members = self.__dict__.get("_members", {})
        if name in members:
            return members[name]
        raise AttributeError("no enumeration member named %r" % (name,))

    def __setattr__(self, name, value):
        raise AttributeError("enumerations are read-only")

    def __delattr__(self, name):
        raise AttributeError("enumerations are read-only")

    def __call__(self, value, *default):
        """Return the name of the member with `value` (or `default`, if given)."""
        try:
            return self._names_of[value]
        except (KeyError, TypeError):
            if default:
                return default[0]
            raise ValueError("no enumeration member has the value %r" % (value,)) from None

    def __iter__(self):
        """Yield (name, value) pairs in member order."""
        return iter(list(self._members.items()))

    def __len__(self):
        return len(self._members)

    def __contains__(self, name):
        return name in self._members

    def __eq__(self, other):
        if not isinstance(other, Enum):
            return NotImplemented
        return self._members == other._members

    def __hash__(self):
        return hash(tuple(self._members))

    def __repr__(self):
        return "Enum({%s})" % ", ".join("%r: %r" % kv for kv in self._members.items())
