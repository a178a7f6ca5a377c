import type { CSSProperties } from "react";

/**
 * A drop-down in the box style of the form it stands in. The web view's native drop-down ignores
 * the box's colours and draws a light field under the light text, so the native look is turned
 * off and the arrow is drawn here, in the field's text colour, on room kept at its right. With no
 * fixed width the box grows to its longest option.
 */
export function dropDown(field: CSSProperties): CSSProperties {
  const { background, ...rest } = field;
  const arrow = encodeURIComponent(String(field.color ?? "#eaeaea"));
  return {
    ...rest,
    ...(background !== undefined && rest.backgroundColor === undefined ? { backgroundColor: background as string } : {}),
    appearance: "none",
    WebkitAppearance: "none",
    colorScheme: "dark",
    paddingRight: 28,
    backgroundImage: `url("data:image/svg+xml;utf8,<svg xmlns='http://www.w3.org/2000/svg' width='10' height='6'><path d='M0 0l5 6 5-6z' fill='${arrow}'/></svg>")`,
    backgroundRepeat: "no-repeat",
    backgroundPosition: "right 10px center",
  };
}
