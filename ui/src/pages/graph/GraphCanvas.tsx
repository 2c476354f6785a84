// The drawing: cytoscape on a canvas (names are canvas text, never HTML), laid out by fcose, with
// pan by dragging, zoom by wheel and buttons, and a click that selects an item.
import cytoscape, { type Core, type ElementDefinition } from 'cytoscape';
import fcose from 'cytoscape-fcose';
import { useEffect, useRef } from 'react';
import { isAgentCreated, nodeColors, shortName, type DrawPlan } from './graph';

cytoscape.use(fcose);

const MIN_ZOOM = 0.1;
const MAX_ZOOM = 3;

export function toElements(plan: DrawPlan): ElementDefinition[] {
  const nodes: ElementDefinition[] = plan.nodes.map((e) => {
    const colors = nodeColors(e);
    return {
      group: 'nodes',
      data: {
        id: e.entity_id,
        label: `${shortName(e.display_name)}\n${isAgentCreated(e) ? '✦ ' : ''}${e.entity_type}`,
        fill: colors.fill,
        border: colors.border,
      },
    };
  });
  const edges: ElementDefinition[] = plan.edges.map((edge) => ({
    group: 'edges',
    data: { id: edge.id, source: edge.source, target: edge.target, label: edge.label },
  }));
  return [...nodes, ...edges];
}

const STYLE: cytoscape.StylesheetJson = [
  {
    selector: 'node',
    style: {
      shape: 'round-rectangle',
      width: 180,
      height: 46,
      'background-color': 'data(fill)',
      'border-color': 'data(border)',
      'border-width': 1.5,
      label: 'data(label)',
      color: '#e8e8f0',
      'font-size': 12,
      'text-wrap': 'wrap',
      'text-max-width': '170px',
      'text-valign': 'center',
      'text-halign': 'center',
      'min-zoomed-font-size': 6,
    },
  },
  { selector: 'node:selected', style: { 'border-width': 4, 'border-color': '#ffffff' } },
  {
    selector: 'edge',
    style: {
      width: 1.5,
      'line-color': '#ff9800',
      'target-arrow-color': '#ff9800',
      'target-arrow-shape': 'triangle',
      'curve-style': 'bezier',
      opacity: 0.8,
      label: 'data(label)',
      color: '#ffcc80',
      'font-size': 9,
      'text-margin-y': -6,
      'text-rotation': 'autorotate',
      'min-zoomed-font-size': 7,
    },
  },
];

// Fits the drawing, never enlarging it beyond its natural size.
function fitView(cy: Core) {
  if (cy.elements().empty() || cy.width() === 0 || cy.height() === 0) return;
  cy.fit(undefined, 20);
  if (cy.zoom() > 1) {
    cy.zoom(1);
    cy.center();
  }
}

interface Props {
  plan: DrawPlan;
  selectedId: string | null;
  onSelect: (entityId: string) => void;
}

export function GraphCanvas({ plan, selectedId, onSelect }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const cyRef = useRef<Core | null>(null);
  const selectRef = useRef(onSelect);
  selectRef.current = onSelect;

  useEffect(() => {
    const cy = cytoscape({
      container: box.current,
      style: STYLE,
      minZoom: MIN_ZOOM,
      maxZoom: MAX_ZOOM,
      boxSelectionEnabled: false,
      autoungrabify: false,
      // Large drawings move as a picture while panning and zooming.
      textureOnViewport: true,
      hideEdgesOnViewport: true,
    });
    cy.on('tap', 'node', (event) => selectRef.current(event.target.id()));
    cyRef.current = cy;
    return () => {
      cy.destroy();
      cyRef.current = null;
    };
  }, []);

  useEffect(() => {
    const cy = cyRef.current;
    if (!cy) return;
    cy.batch(() => {
      cy.elements().remove();
      cy.add(toElements(plan));
    });
    if (plan.nodes.length === 0) return;
    const layout = cy.layout({
      name: 'fcose',
      quality: 'default',
      animate: false,
      randomize: true,
      nodeDimensionsIncludeLabels: false,
      idealEdgeLength: 160,
      nodeRepulsion: 9000,
      nodeSeparation: 90,
    } as cytoscape.LayoutOptions);
    layout.one('layoutstop', () => fitView(cy));
    layout.run();
  }, [plan]);

  useEffect(() => {
    const cy = cyRef.current;
    if (!cy) return;
    cy.nodes(':selected').unselect();
    if (selectedId) cy.getElementById(selectedId).select();
  }, [selectedId, plan]);

  const zoomBy = (factor: number) => {
    const cy = cyRef.current;
    if (!cy) return;
    cy.zoom({
      level: Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, cy.zoom() * factor)),
      renderedPosition: { x: cy.width() / 2, y: cy.height() / 2 },
    });
  };

  return (
    <div className="graph-area">
      <div className="graph-canvas" ref={box} data-testid="graph-canvas" />
      <div className="graph-zoom">
        <button title="Zoom in" onClick={() => zoomBy(1.25)}>
          +
        </button>
        <button title="Zoom out" onClick={() => zoomBy(0.8)}>
          −
        </button>
        <button onClick={() => cyRef.current && fitView(cyRef.current)}>Reset view</button>
      </div>
    </div>
  );
}
