import { ICON_FILES, fillBox, resolveIcon, type IconName, type IconVariant } from "./icons";

export interface IconProps {
  name: IconName | string;
  variant?: IconVariant;
  size?: number | string;
  className?: string;
  ariaLabel?: string;
}

export function Icon({ name, variant, size, className, ariaLabel }: IconProps) {
  const markup = resolveIcon(name, variant, ICON_FILES);
  if (!markup) return null;
  const box = size === undefined ? "24px" : typeof size === "number" ? `${size}px` : size;
  const labelled = ariaLabel !== undefined && ariaLabel !== "";
  return (
    <span
      className={["vm-icon", className].filter(Boolean).join(" ")}
      style={{ width: box, height: box }}
      role={labelled ? "img" : undefined}
      aria-label={labelled ? ariaLabel : undefined}
      aria-hidden={labelled ? undefined : true}
      dangerouslySetInnerHTML={{ __html: fillBox(markup) }}
    />
  );
}
