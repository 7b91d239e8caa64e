// The choice group: a labelled group of radio buttons, one per value and text pair. The report
// and support views choose their window and category with it, the connect flow its service.
import { h } from "./dom.js";

// label: the group's words; name: the radio buttons' name (the label's id is name + "-label");
// choices: [value, text] pairs; chosen: the value checked; onChange(value) when one is chosen;
// disabled: every button; pairs: laid out two to a row.
export function choiceGroup({ label, name, choices, chosen, onChange, disabled = false, pairs = false }) {
  const labelId = `${name}-label`;
  return h(
    "div",
    { class: "support-choice" },
    h("span", { id: labelId }, label),
    h(
      "div",
      { class: pairs ? "choice-control pairs" : "choice-control", role: "radiogroup", "aria-labelledby": labelId },
      choices.map(([value, text]) =>
        h(
          "label",
          { key: String(value) },
          h("input", {
            type: "radio",
            name,
            value: String(value),
            checked: value === chosen,
            disabled,
            onchange: () => onChange(value),
          }),
          h("span", null, text),
        ),
      ),
    ),
  );
}
