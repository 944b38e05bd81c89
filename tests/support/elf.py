"""What the ELF tests read of a build."""


def attributes(f):
    sec = f.get_section_by_name(".ARM.attributes")
    assert sec is not None, "no .ARM.attributes"
    found = {}
    for sub in sec.iter_subsections():
        for subsub in sub.iter_subsubsections():
            for attr in subsub.iter_attributes():
                found[attr.tag] = attr.value
    return found
